// Writing results into the host's output buffer. The buffer carries no
// alignment promise, so every store is a byte copy of the value's
// representation; constant tables go out in one copy of known size.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorsa_runtime {

inline void write_double(void* out, size_t index, double value) {
  __builtin_memcpy(static_cast<unsigned char*>(out) + 8 * index, &value, 8);
}

inline void write_int32(void* out, int32_t value) { __builtin_memcpy(out, &value, 4); }

inline void write_flag(void* out, unsigned char value) { *static_cast<unsigned char*>(out) = value; }

template <typename T, size_t N>
inline void write_table(void* out, const T (&table)[N]) {
  __builtin_memcpy(out, table, sizeof table);
}

}  // namespace vorsa_runtime
