// The two numeric helpers on their own, over their whole tables of special
// values. The callbacks reach only the exponents 2 and 1; these reach the
// rest. Compiled from the same header, with the same flags as the modules.
#include <gtest/gtest.h>

#include <limits>

#include "module_table.h"
#include "numeric.h"

namespace vorsa::test {
namespace {

using vorsa_runtime::guarded_divide;
using vorsa_runtime::signed_power;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char* name;
  double a, b, want;
};

TEST(GuardedDivide, Table) {
  const Case cases[] = {
      {"PositiveZeroDivisor", 1.0, 0.0, 1e16},
      {"NegativeZeroDivisorIsReplacedByPositive", 1.0, -0.0, 1e16},
      {"NegativeZeroOverZero", -0.0, 0.0, -0.0},
      {"ZeroOverNegativeZero", 0.0, -0.0, 0.0},
      // A division by 1e-16, not a multiplication by 1e16 (which gives 1e15).
      {"DivisionNotMultiplication", 0.1, 0.0, 0x1.c6bf526340001p+49},
      {"NaNDivisor", 1.0, nan, nan},
      {"NaNDividend", nan, 0.0, nan},
      {"InfiniteDivisor", 1.0, inf, 0.0},
      {"InfiniteDivisorNegativeDividend", -1.0, inf, -0.0},
      {"SmallestSubnormalDivisorUnchanged", 1.0, 5e-324, inf},
      {"InfiniteDividendOverZero", inf, 0.0, inf},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_double(c.want, guarded_divide(c.a, c.b))) << c.name;
  EXPECT_NE(bits(guarded_divide(0.1, 0.0)), bits(1e15));
}

TEST(SignedPower, Table) {
  const Case cases[] = {
      {"Square", 3.0, 2.0, 9.0},
      {"NegativeBaseSquareKeepsItsSign", -3.0, 2.0, 9.0},
      {"NegativeBaseCube", -3.0, 3.0, -27.0},
      {"NegativeBaseRootTakesTheFallback", -4.0, 0.5, -2.0},
      {"SquareOverflows", 1e200, 2.0, -inf},
      {"NegativeSquareOverflows", -1e200, 2.0, -inf},
      {"CubeOverflows", 1e200, 3.0, inf},
      {"NegativeCubeOverflows", -1e200, 3.0, -inf},
      {"OverflowThenNaN", 1e200, 2.5, nan},
      {"InfiniteSquare", inf, 2.0, -inf},
      {"NegativeInfiniteSquare", -inf, 2.0, -inf},
      {"InfinityToTheFirst", inf, 1.0, inf},
      {"NegativeInfinityToTheFirst", -inf, 1.0, -inf},
      {"NaNBase", nan, 2.0, nan},
      {"NaNToTheFirst", nan, 1.0, nan},
      {"ZeroExponent", 5.0, 0.0, 1.0},
      {"NaNToTheZero", nan, 0.0, 1.0},
      {"InfinityToTheZero", inf, 0.0, 1.0},
      {"PositiveZeroInverse", 0.0, -1.0, inf},
      {"NegativeZeroInverse", -0.0, -1.0, -inf},
      {"ZeroToMinusTwo", 0.0, -2.0, -inf},
      {"NegativeZeroToMinusTwo", -0.0, -2.0, -inf},
      {"ZeroToMinusHalf", 0.0, -0.5, -inf},
      {"NegativeZeroToMinusHalf", -0.0, -0.5, -inf},
      {"NegativeZeroSquared", -0.0, 2.0, 0.0},
      {"TwoToInfinity", 2.0, inf, -inf},
      {"TwoToMinusInfinity", 2.0, -inf, 0.0},
      {"PowIsNotMultiplication", 33.178853207601982, 2.0, 0x1.133585f127aa6p+10},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_double(c.want, signed_power(c.a, c.b))) << c.name;
}

TEST(SignedPower, CallsIsFiniteOnceAndFallsBackOnce) {
  host::host().reset();
  signed_power(3.0, 2.0);
  EXPECT_EQ(host::host().counters().is_finite_calls, 1u);
  signed_power(-4.0, 0.5);
  EXPECT_EQ(host::host().counters().is_finite_calls, 2u) << "the fallback's result is not tested again";
}

}  // namespace
}  // namespace vorsa::test
