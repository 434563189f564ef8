// The two numeric helpers of the equation callbacks.
//
// Both are IEEE double arithmetic, one rounded operation per step. `pow` is a
// real call of the math library's pow in every build: modules are compiled
// with -fno-builtin-pow so that pow(x, 2.0) is never folded into x * x, which
// differs from glibc's pow in the last bit for about one input in 1,200.
#pragma once

#include <math.h>
#include <stdint.h>

#include "vemtra_util.h"

namespace vorsa_runtime {

inline constexpr double replacement_divisor = 1e-16;
static_assert(__builtin_bit_cast(uint64_t, replacement_divisor) == 0x3C9CD2B297D889BCull);

// Flips the sign bit and nothing else: +0.0 <-> -0.0, NaN stays NaN.
inline double flip_sign(double value) {
  return __builtin_bit_cast(double, __builtin_bit_cast(uint64_t, value) ^ 0x8000000000000000ull);
}

// a / b, with a divisor that compares equal to zero (+0.0 or -0.0, never NaN)
// replaced by +1e-16. Always a division, never a multiplication by 1e16.
inline double guarded_divide(double a, double b) {
  const double divisor = (b == 0.0) ? replacement_divisor : b;
  return a / divisor;
}

// pow(x, y); where that is infinite or NaN, minus pow(-x, y) instead, whatever
// the second call returns. (-3)^2 stays +9: this is not sign(x) * |x|^y.
inline double signed_power(double x, double y) {
  const double r = pow(x, y);
  if (tox_is_finite(r) != 0) return r;
  return flip_sign(pow(flip_sign(x), y));
}

}  // namespace vorsa_runtime
