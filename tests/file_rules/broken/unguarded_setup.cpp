// Broken on purpose: the setup copies the supplied values into the block
// without looking whether tox_calloc gave one.
#include "qelvox.h"
#include "records.h"
#include "runtime.h"
#include "vemtra_util.h"

extern "C" void* parameters_setup(void* parameter_handle) {
  constexpr size_t count = vorsa_runtime::parameter_count;
  unsigned char* const block = static_cast<unsigned char*>(tox_calloc(1, 8 * count));
  for (size_t i = 0; i < count; ++i) {
    const double* const value = qel_eqn_get_parameter(parameter_handle, component::parameter_names[i]);
    if (value != nullptr) __builtin_memcpy(block + 8 * i, value, 8);
  }
  return block;
}

extern "C" void parameters_cleanup(void* block) { tox_free(block); }
