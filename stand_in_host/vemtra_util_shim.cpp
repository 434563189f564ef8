// libvemtra_common_foundation_core_util.so of the stand-in host.
#include <cmath>

#include "host.h"
#include "vemtra_util.h"

extern "C" {

void* tox_calloc(size_t count, size_t size) { return vorsa::host::host().allocate(count, size); }

void tox_free(void* memory) { vorsa::host::host().release(memory); }

unsigned char tox_is_finite(double value) {
  const unsigned char result = std::isfinite(value) ? 1 : 0;
  vorsa::host::host().count_is_finite();
  return result;
}

}  // extern "C"
