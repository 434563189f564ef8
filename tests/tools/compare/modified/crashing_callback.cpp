// Modified on purpose: the constant of equation 1 writes through null when
// the tank area is NaN, which the zero input of a survey never is.
#define eqn1_constant eqn1_constant_that_returns
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  const double area = parameters(input)[layout.tank_area];
  if (area != area) *static_cast<volatile unsigned char*>(nullptr) = 0;
  eqn1_constant_that_returns(input, out);
}
