// The parameter block: one double per parameter name of the component, in
// the component's order, allocated by the host's allocator and owned by the
// host from the moment parameters_setup returns it.
#include "qelvox.h"
#include "records.h"
#include "runtime.h"
#include "vemtra_util.h"

// Each name is looked up exactly once, in order; a supplied value is copied
// bit for bit (NaN payloads, infinities and -0.0 unchanged), a missing one
// stays +0.0 from the zero-filled allocation.
//
// When tox_calloc fails the block is null: nothing is looked up, nothing is
// written, and null goes back to the host. parameters_cleanup hands it to
// tox_free like any other block.
extern "C" void* parameters_setup(void* parameter_handle) {
  constexpr size_t count = vorsa_runtime::parameter_count;
  unsigned char* const block = static_cast<unsigned char*>(tox_calloc(1, 8 * count));
  if (block == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    const double* const value = qel_eqn_get_parameter(parameter_handle, component::parameter_names[i]);
    if (value != nullptr) __builtin_memcpy(block + 8 * i, value, 8);
  }
  return block;
}

extern "C" void parameters_cleanup(void* block) { tox_free(block); }
