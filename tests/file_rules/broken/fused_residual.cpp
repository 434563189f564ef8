// Broken on purpose: the residual of equation 0 written with the reciprocal
// of its divisor, level - flow^2 * (1 / D), which this module's build
// (-mfma -ffp-contract=fast) contracts into a fused multiply-add.
#define eqn0_residual eqn0_residual_unwrapped
#include "tank_callbacks.cpp"
#undef eqn0_residual

extern "C" void eqn0_residual(const void* input, void* out) {
  const double* const x = variables(input);
  const double* const p = parameters(input);
  const double P = signed_power(p[layout.opening_area], 2.0);
  const double G = p[layout.gravity] * 2.0;
  const double D = P * G;
  const double Q = signed_power(x[layout.flow], 2.0);
  write_double(out, 0, x[layout.level] - Q * (1.0 / D));
}
