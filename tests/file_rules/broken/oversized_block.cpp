// Broken on purpose: the setup asks tox_calloc for one double more than it
// has names.
#include "qelvox.h"
#include "records.h"
#include "runtime.h"
#include "vemtra_util.h"

#define tox_calloc(count, size) tox_calloc((count), (size) + 8)
#include "parameters.cpp"
#undef tox_calloc
