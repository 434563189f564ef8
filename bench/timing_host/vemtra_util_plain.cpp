// libvemtra_common_foundation_core_util.so of the timing host: what a host's
// utility functions do, and nothing more. The benchmarks bind the modules to
// it; the tests use the stand-in's counting one.
#include <cmath>
#include <cstdlib>

#include "vemtra_util.h"

extern "C" {

void* tox_calloc(size_t count, size_t size) { return std::calloc(count, size); }

void tox_free(void* memory) { std::free(memory); }

unsigned char tox_is_finite(double value) { return std::isfinite(value) ? 1 : 0; }

}  // extern "C"
