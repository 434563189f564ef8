// Modified on purpose: the constant of equation 1 asks tox_is_finite about
// the tank area first and ignores the answer; its value stays the same.
#define eqn1_constant eqn1_constant_without_check
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  (void)tox_is_finite(parameters(input)[layout.tank_area]);
  eqn1_constant_without_check(input, out);
}
