// Link-time stand-in for libvemtra_common_foundation_core_util.so: the
// operations' names, nothing more.
#include "vemtra_util.h"

extern "C" {

void* tox_calloc(size_t, size_t) { return nullptr; }
void tox_free(void*) {}
unsigned char tox_is_finite(double) { return 0; }

}  // extern "C"
