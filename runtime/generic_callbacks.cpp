// The callbacks every component registers alike. Constants go straight into
// the output buffer; only group_mode_flag reads its input.
#include "output.h"
#include "runtime.h"

using vorsa_runtime::write_flag;
using vorsa_runtime::write_int32;

extern "C" void flag_true(const void*, void* out) { write_flag(out, 1); }

extern "C" void flag_false(const void*, void* out) { write_flag(out, 0); }

extern "C" void empty_index_list(const void*, void* out) { write_int32(out, -1); }

// Element 0 of the integer vector, and only element 0: any non-zero value,
// negative ones included, writes 1.
extern "C" void group_mode_flag(const void* input, void* out) {
  const int32_t mode = static_cast<const method_input*>(input)->integers[0];
  write_int32(out, mode != 0 ? 1 : 0);
}
