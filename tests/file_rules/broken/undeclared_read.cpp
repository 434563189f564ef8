// Broken on purpose: the residual of equation 0 also subtracts variable 0,
// which equation 0's index list does not name.
#define eqn0_residual eqn0_residual_unwrapped
#include "tank_callbacks.cpp"
#undef eqn0_residual

extern "C" void eqn0_residual(const void* input, void* out) {
  double residual;
  eqn0_residual_unwrapped(input, &residual);
  write_double(out, 0, residual - variables(input)[0]);
}
