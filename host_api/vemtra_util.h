// Operations of the host's utility library,
// libvemtra_common_foundation_core_util.so.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns count * size zero-filled bytes, or null when it cannot. Memory that
// crosses to the host comes from here and nowhere else.
void* tox_calloc(size_t count, size_t size);

// Releases memory from tox_calloc. Null is accepted and does nothing.
void tox_free(void* memory);

// Returns non-zero exactly when `value` is neither infinite nor NaN.
unsigned char tox_is_finite(double value);

#ifdef __cplusplus
}  // extern "C"
#endif
