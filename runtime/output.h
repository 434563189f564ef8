// Writing results into the host's output buffer. The buffer carries no
// alignment promise, so every store is a byte copy of the value's
// representation.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorsa_runtime {

inline void write_double(void* out, size_t index, double value) {
  __builtin_memcpy(static_cast<unsigned char*>(out) + 8 * index, &value, 8);
}

inline void write_int32(void* out, int32_t value) { __builtin_memcpy(out, &value, 4); }

inline void write_flag(void* out, unsigned char value) { *static_cast<unsigned char*>(out) = value; }

// Element by element: one copy of the whole table may become a call of the
// C library's memcpy in an unoptimised build, and callbacks call nothing but
// pow and tox_is_finite.
template <typename T, size_t N>
inline void write_table(void* out, const T (&table)[N]) {
  unsigned char* const bytes = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < N; ++i) __builtin_memcpy(bytes + sizeof(T) * i, &table[i], sizeof(T));
}

}  // namespace vorsa_runtime
