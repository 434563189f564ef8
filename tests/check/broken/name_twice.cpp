// Broken on purpose: the setup looks the gravity up twice.
#include <string.h>

#include "qelvox.h"
#include "records.h"
#include "runtime.h"
#include "vemtra_util.h"

static const double* get_parameter_gravity_twice(void* handle, const char* name) {
  if (strcmp(name, "g") == 0) qel_eqn_get_parameter(handle, name);
  return qel_eqn_get_parameter(handle, name);
}

#define qel_eqn_get_parameter get_parameter_gravity_twice
#include "parameters.cpp"
#undef qel_eqn_get_parameter
