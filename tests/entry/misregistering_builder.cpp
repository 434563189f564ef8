// Broken on purpose, and never built into a module: the runtime's entry
// point with the residual registered at the derivatives' slot. The
// compile-time recorder must refuse it (tests/entry/CMakeLists.txt).
#include "registration.h"  // the table first, with the slot numbers as they are

#define QEL_METHOD_RESIDUAL QEL_METHOD_DERIVATIVES
#include "entry.cpp"
