// Broken on purpose: the setup looks the gravity up twice.
#include "qelvox.h"
#include "records.h"
#include "runtime.h"
#include "vemtra_util.h"

static const double* get_parameter_gravity_twice(void* handle, const char* name) {
  if (name[0] == 'g' && name[1] == '\0') qel_eqn_get_parameter(handle, name);  // no strcmp: an import
  return qel_eqn_get_parameter(handle, name);
}

#define qel_eqn_get_parameter get_parameter_gravity_twice
#include "parameters.cpp"
#undef qel_eqn_get_parameter
