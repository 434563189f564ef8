// Broken on purpose: eqn1_constant calls a host-like operation that is not
// one of the host's, weakly, so that the module still loads and, the symbol
// being absent, behaves as the real one. A rule that took any qel_ name
// would let it pass.
#include "qelvox.h"

extern "C" void qel_eqn_set_comment(void* equation, const char* text) __attribute__((weak));

#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  if (qel_eqn_set_comment != nullptr) qel_eqn_set_comment(nullptr, "constant");
  eqn1_constant_unwrapped(input, out);
}
