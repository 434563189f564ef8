// Modified on purpose: the setup looks the opening area up twice.
#include "qelvox.h"
#include "records.h"
#include "runtime.h"
#include "vemtra_util.h"

namespace {

const double* look_up_opening_twice(void* handle, const char* name) {
  if (name == component::parameter_names[component::layout.opening_area]) (void)qel_eqn_get_parameter(handle, name);
  return qel_eqn_get_parameter(handle, name);
}

}  // namespace

#define qel_eqn_get_parameter look_up_opening_twice
#include "parameters.cpp"
