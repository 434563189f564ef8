// Operations of the host's utility library,
// libvemtra_common_foundation_core_util.so. Modules call tox_calloc only in
// the setup, tox_free only in the cleanup, and tox_is_finite from callbacks,
// on any thread at once.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns count * size zero-filled bytes, or null when it cannot. Memory that
// crosses to the host comes from here and nowhere else; the caller owns it
// until it hands it to the host, which then owns it.
void* tox_calloc(size_t count, size_t size);

// Releases memory from tox_calloc, exactly once. Null is accepted and does
// nothing.
void tox_free(void* memory);

// Returns non-zero exactly when `value` is neither infinite nor NaN.
unsigned char tox_is_finite(double value);

#ifdef __cplusplus
}  // extern "C"
#endif
