// Modified on purpose: the residual of equation 0 squares the flow as
// flow * flow instead of calling pow(flow, 2.0), with the same finiteness
// test, so only the last bit of some results differs.
#define eqn0_residual eqn0_residual_with_pow
#include "tank_callbacks.cpp"
#undef eqn0_residual

namespace {

double folded_square(double x) {
  const double r = x * x;
  if (tox_is_finite(r) != 0) return r;
  return flip_sign(flip_sign(x) * flip_sign(x));
}

}  // namespace

extern "C" void eqn0_residual(const void* input, void* out) {
  const double* const x = variables(input);
  const double* const p = parameters(input);
  const double P = signed_power(p[layout.opening_area], 2.0);
  const double G = p[layout.gravity] * 2.0;
  const double D = P * G;
  const double Q = folded_square(x[layout.flow]);
  const double R = guarded_divide(Q, D);
  write_double(out, 0, x[layout.level] - R);
}
