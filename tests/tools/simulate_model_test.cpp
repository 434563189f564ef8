// The tank model of vorsa solve and simulate, against each module: what it
// reads from the declaration, the module's derivatives against finite
// differences, Newton's method, and the integrated DAE against Torricelli's
// analytic solution.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integrate.h"
#include "module_table.h"
#include "newton.h"
#include "row_output.h"
#include "tank.h"

namespace vorsa::test {
namespace {

using tank::Tank;

double relative_error(double expected, double actual) { return std::fabs(actual - expected) / std::fabs(expected); }

class TankModelTest : public ModuleTest {
 protected:
  Tank tank(double opening_area, double gravity, double tank_area) const {
    return Tank(declaration(), tank_parameters(opening_area, gravity, tank_area));
  }
};

TEST_P(TankModelTest, ReadsTheTankFromTheDeclaration) {
  const auto t = tank(0.01, 9.81, 2.5);
  const auto& layout = t.layout();
  EXPECT_EQ(layout.level, known().level);
  EXPECT_EQ(layout.flow, known().flow);
  EXPECT_EQ(layout.variables, static_cast<std::size_t>(known().variable_count));
  EXPECT_EQ(layout.component, known().qualified_name);
  std::vector<int> inflows;
  for (const auto& term : known().eqn1)
    if (term.coefficient == -1.0) inflows.push_back(term.variable);
  EXPECT_EQ(layout.inflows, inflows);
  EXPECT_TRUE(same_double(-2.5, t.coefficient()));
  EXPECT_FALSE(t.assertion().has_value());
}

TEST_P(TankModelTest, BalanceIsInflowsMinusOutflow) {
  const auto t = tank(0.01, 9.81, 1.0);
  const std::vector<double> q{0.25, 0.125};
  const std::size_t n = t.layout().inflows.size();
  double expected = -q[0];
  if (n > 1) expected = expected - q[1];
  EXPECT_TRUE(same_double(expected + 3.0, t.balance(7.0, 3.0, std::span(q).first(n))));
}

// Central differences of the module's residual against its derivatives,
// wherever the division guard does not act (the divisor and its square are
// normal numbers).
TEST_P(TankModelTest, DerivativesAgreeWithCentralDifferences) {
  struct Case {
    double area, g, level, flow;
  };
  const Case cases[] = {
      {0.01, 9.81, 2.0, 0.05}, {2.0, 0.5, 1.0, 3.0},     {2.0, 0.5, 0.25, -3.0},    {1e-3, 1.62, 1e3, 1e-4},
      {0.3, 9.81, 0.0, 7.5},   {5.0, 100.0, 1e-6, -2e3}, {1e-20, 9.81, 1.0, 1e-21}, {1e10, 9.81, 1.0, 1e10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "area " << c.area << ", g " << c.g << ", level " << c.level << ", flow "
                                    << c.flow);
    const auto t = tank(c.area, c.g, 1.0);
    const auto d = t.derivatives(c.level, c.flow);
    // The residual is linear in the level and quadratic in the flow, so
    // central differences are exact but for rounding at any step: a large
    // one keeps the rounding of the other term small.
    const double dh = 1e-3 * std::fmax(std::fabs(c.level), 1.0);
    const double dq = 1e-3 * std::fabs(c.flow);
    const double fd_level = (t.residual(c.level + dh, c.flow) - t.residual(c.level - dh, c.flow)) / (2 * dh);
    const double fd_flow = (t.residual(c.level, c.flow + dq) - t.residual(c.level, c.flow - dq)) / (2 * dq);
    EXPECT_LT(relative_error(d[0], fd_level), 1e-6) << d[0] << " vs " << fd_level;
    EXPECT_LT(relative_error(d[1], fd_flow), 1e-6) << d[1] << " vs " << fd_flow;
  }
}

TEST_P(TankModelTest, NewtonFindsTorricellisFlowAndLevel) {
  const double area = 0.01, g = 9.81;
  const auto t = tank(area, g, 1.0);
  for (double level : {1e-6, 0.5, 2.0, 1e4}) {
    SCOPED_TRACE(level);
    const auto r = tank::solve_equation0(t, tank::Unknown::flow, level, 1.0);
    ASSERT_TRUE(r.converged) << r.message;
    EXPECT_LT(relative_error(area * std::sqrt(2 * g * level), r.value), 1e-14);
    EXPECT_LE(std::fabs(r.residual), 4e-16 * level);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.front().value, 1.0);
    EXPECT_GT(r.iterations, 0);
  }
  // A negative start finds the negative root.
  const auto negative = tank::solve_equation0(t, tank::Unknown::flow, 2.0, -1.0);
  ASSERT_TRUE(negative.converged);
  EXPECT_LT(relative_error(-area * std::sqrt(2 * g * 2.0), negative.value), 1e-14);
  // The level given the flow: equation 0 is linear in it, one step.
  const auto level = tank::solve_equation0(t, tank::Unknown::level, 0.05, 0.0);
  ASSERT_TRUE(level.converged);
  EXPECT_EQ(level.iterations, 1);
  EXPECT_LT(relative_error(0.05 * 0.05 / (2 * g * area * area), level.value), 1e-15);
}

// Over the double range the answer is right to 1e-12, or it is "not
// converged" with a reason, from the scaled start, from a start of 1 (far
// from the root at the ends of the range: Newton halves its way down, or
// overflows on the way up, and says so) and from one 1.5 times the root.
// With an ordinary opening every case whose terms (the level, the flow's
// square and flow²/D, exact in long double) are normal doubles converges
// from the scaled start; where one of them is subnormal (or underflows) no
// answer is certified, whatever the start: a residual within rounding of
// such terms says nothing.
TEST_P(TankModelTest, SolveIsRightOrSaysNotConverged) {
  const double g = 9.81;
  for (double area : {0.01, 3.0, 1e-80}) {
    const auto t = tank(area, g, 1.0);
    const long double D = 2.0L * g * area * area;
    struct Case {
      tank::Unknown unknown;
      double known;
    };
    std::vector<Case> cases;
    for (double h : {0.0, 4e-320, 1e-310, 1e-300, 1e-200, 1e-30, 1e-24, 1e-12, 1.0, 1e12, 1e100, 1e200, 1e300})
      cases.push_back({tank::Unknown::flow, h});
    for (double q : {0.0, 1e-200, 1e-170, 1e-160, 1e-155, 1e-150, 1e-76, 1e-20, 1.0, 1e20, 1e76, 1e150})
      cases.push_back({tank::Unknown::level, q});
    for (const auto& c : cases) {
      const bool for_flow = c.unknown == tank::Unknown::flow;
      const long double exact = for_flow ? std::sqrt(c.known * D) : (long double)c.known * c.known / D;
      const long double level = for_flow ? (long double)c.known : exact;
      const long double square = for_flow ? exact * exact : (long double)c.known * c.known;
      auto normal = [](long double v) { return v == 0 || v >= DBL_MIN; };
      const bool resolvable = normal(level) && normal(square) && normal(square / D);
      for (double start : {tank::scaled_start(t, c.unknown, c.known), 1.0, static_cast<double>(1.5L * exact)}) {
        SCOPED_TRACE(testing::Message() << "area " << area << (for_flow ? ", level " : ", flow ") << c.known
                                        << ", start " << start);
        const auto r = tank::solve_equation0(t, c.unknown, c.known, start);
        if (r.converged) {
          EXPECT_TRUE(resolvable) << "certified where the module's arithmetic is subnormal: " << r.value << " vs "
                                  << (double)exact;
          if (exact == 0) {
            EXPECT_EQ(r.value, 0.0);
          } else {
            EXPECT_LE(std::fabs(r.value - exact) / exact, 1e-12L) << r.value << " vs " << (double)exact;
          }
          EXPECT_LE(std::fabs(r.residual), r.bound);
        } else {
          EXPECT_FALSE(r.message.empty());
          if (start == tank::scaled_start(t, c.unknown, c.known) && resolvable) {
            EXPECT_NE(area, 0.01) << r.message;  // an ordinary opening leaves nothing out of range
          }
        }
      }
    }
  }
}

// Where the search ends without a sign change the message says what
// happened: from a start 2^200 above the root the flow is still above it
// (Newton halves it at each step there), from 1 at level 0 it is on its way
// to the double root 0, and a negative level has no flow.
TEST_P(TankModelTest, SolveSaysWhatAFarStartDid) {
  const double area = 0.01, g = 9.81;
  const auto t = tank(area, g, 1.0);
  const double root = static_cast<double>(area * std::sqrt(2.0L * g * 2.0L));
  struct Case {
    double level, start;
    const char* words;
  };
  const Case cases[] = {
      {2.0, std::ldexp(root, 200), "times the root near 0.06264183905346"},
      {2.0, std::ldexp(root, 230), "times the root near 0.06264183905346"},
      {0.0, 1.0, "on the way to the double root 0"},
      {-1.0, 1.0, "no root near the start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", start " << c.start);
    const auto r = tank::solve_equation0(t, tank::Unknown::flow, c.level, c.start);
    EXPECT_FALSE(r.converged);
    EXPECT_NE(r.message.find(c.words), std::string::npos) << r.message;
  }
}

TEST_P(TankModelTest, NewtonReportsAZeroDerivative) {
  // At flow 0 the derivative with respect to the flow is 0: no Newton step.
  const auto r = tank::solve_equation0(tank(0.01, 9.81, 1.0), tank::Unknown::flow, 2.0, 0.0);
  EXPECT_FALSE(r.converged);
  EXPECT_NE(r.message.find("derivative"), std::string::npos) << r.message;
}

TEST_P(TankModelTest, ZeroOpeningOrGravityReachesTheAssertion) {
  const auto& a = known().assertion;
  const std::string location = std::string(known().qualified_name) + ":" + std::to_string(a.begin_line) + ":" +
                               std::to_string(a.begin_column) + "-" + std::to_string(a.end_line) + ":" +
                               std::to_string(a.end_column);
  for (auto [area, g] : {std::pair{0.0, 9.81}, {0.01, 0.0}, {0.01, -0.0}}) {
    const auto t = tank(area, g, 1.0);
    const auto failure = t.assertion();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Input must be non zero");
    EXPECT_EQ(failure->identifier, "equation_language:matrix:NonZeroInputRequired");
    EXPECT_EQ(failure->location, location);
    EXPECT_THROW(tank::solve_equation0(t, tank::Unknown::flow, 1.0, 1.0), tank::AssertionFailed);
    tank::SimulationOptions o;
    o.level0 = 1.0;
    o.stop_time = 1.0;
    EXPECT_THROW(tank::simulate(t, o), tank::AssertionFailed);
  }
}

// Torricelli's tank, S·dh/dt = Q - k·sqrt(h) with k = A·sqrt(2·g), in closed
// form for u = sqrt(h):
//   t(u) = (2S/k)·[(u0 - u) + (Q/k)·ln((Q - k·u0)/(Q - k·u))]   (Q != 0),
//   t(u) = (2S/k)·(u0 - u)                                      (Q == 0),
// evaluated in long double at each row's level. The row's level error is then
// (t - t(u))·dh/dt to first order; where the row sits across the balance
// level (the logarithm's argument changes sign) its error is at most its
// distance from that level.
struct Torricelli {
  long double A, S, g, h0, Q;
  long double k() const { return A * std::sqrt(2.0L * g); }
  long double time_at(long double h) const {
    const long double u = std::sqrt(h), u0 = std::sqrt(h0);
    if (Q == 0) return 2 * S / k() * (u0 - u);
    return 2 * S / k() * ((u0 - u) + Q / k() * std::log1p(k() * (u - u0) / (Q - k() * u)));
  }
  long double rate(long double h) const { return (Q - k() * std::sqrt(h)) / S; }
  long double balance_level() const { return Q * Q / (k() * k()); }
  long double empty_time() const { return Q > 0 ? INFINITY : time_at(0.0L); }
  // The level error of a row, to first order.
  long double level_error(const tank::Sample& s) const {
    if (Q > 0 && (Q - k() * std::sqrt(h0 > 0 ? h0 : 0.0L)) * (Q - k() * std::sqrt((long double)s.level)) <= 0)
      return std::fabs(s.level - balance_level());
    return std::fabs((s.time - time_at(s.level)) * rate(s.level));
  }
};

struct RunCase {
  const char* name;
  double A, S, g, level0, inflow, stop_time, output_interval;
  long max_steps;     // IDA steps allowed, where the step count is the point
  double rtol = 0.0;  // 0: the default
};

// Every row within 1e-8 of the level range of the exact solution, never
// negative, equation 0 to 1e-8 relative where the level is above 1e-6 of the
// range, and the end where the exact solution ends.
TEST_P(TankModelTest, RunsAsTorricelliSays) {
  const double drain = (1.0 / 0.01) * std::sqrt(2 * 1.0 / 9.81);  // A 0.01, S 1, g 9.81, h0 1
  const double q = 0.03, settled = q * q / (2 * 9.81 * 0.02 * 0.02), tau = 2 * 0.5 * settled / q;
  const double drain_high = (1.0 / 0.01) * std::sqrt(2 * 1e6 / 9.81),
               drain_1e3 = (1.0 / 0.01) * std::sqrt(2 * 1e3 / 9.81);
  const RunCase cases[] = {
      {"drain", 0.01, 1.0, 9.81, 1.0, 0.0, 2 * drain, drain / 40, 0},
      {"drain, small and slow", 0.2, 3.5, 1.62, 0.01, 0.0, 1.0, 0.01, 0},
      {"drain, large", 1e-3, 50.0, 9.81, 120.0, 0.0, 3e5, 1e3, 0},
      {"fill from empty", 0.02, 0.5, 9.81, 0.0, q, 40 * tau, 0.0, 0},
      {"settle from above", 0.02, 0.5, 9.81, 3 * settled, q, 40 * tau, 0.0, 0},
      {"near-empty steady level", 0.01, 1.0, 9.81, 1.0, 1e-8, 200.0, 0.5, 1000},
      {"near-empty steady level, 1e-12", 0.01, 1.0, 9.81, 1.0, 1e-12, 100.0, 0.0, 1000},
      {"inflow far above the outflow", 1e-4, 1.0, 9.81, 1e-3, 1e3, 1e-3, 1e-6, 0},
      {"negative inflow", 0.01, 1.0, 9.81, 1.0, -0.01, 100.0, 0.0, 0},
      {"stop before the empty time", 0.01, 1.0, 9.81, 1.0, 0.0, drain * (1 - 1e-6), 0.0, 0},
      {"stop at the empty time", 0.01, 1.0, 9.81, 1.0, 0.0, drain, 0.0, 0},
      {"stop after the empty time", 0.01, 1.0, 9.81, 1.0, 0.0, drain * (1 + 1e-6), 0.0, 0},
      // A net outflow far below the flow: the empty time within its stated
      // precision.
      {"tiny net outflow", 0.01, 1.0, 9.81, 1.0, -1e-15, 100.0, 0.0, 0},
      {"tiny net outflow, 1e-14", 0.01, 1.0, 9.81, 1.0, -1e-14, 100.0, 0.0, 0},
      {"tiny net outflow from high up", 0.01, 1.0, 9.81, 1e6, -1e-11, 2 * drain_high, 0.0, 0},
      // A positive inflow so small that the tank touches down on its balance
      // level and stays there.
      {"touchdown, 1e-32", 0.01, 1.0, 9.81, 1.0, 1e-32, 100.0, 0.0, 0},
      {"touchdown, 1e-150", 0.01, 1.0, 9.81, 1.0, 1e-150, 100.0, 0.0, 0},
      {"touchdown from 1e3, 1e-16", 0.01, 1.0, 9.81, 1e3, 1e-16, 2 * drain_1e3, 0.0, 0},
      {"touchdown from 1e6, 1e-12", 0.01, 1.0, 9.81, 1e6, 1e-12, 2 * drain_high, 0.0, 0},
      {"touchdown, rtol 1e-6", 0.01, 1.0, 9.81, 1.0, 1e-20, 100.0, 0.0, 0, 1e-6},
      // The smallest tolerances.
      {"drain, rtol 1e-12", 0.01, 1.0, 9.81, 1.0, 0.0, 2 * drain, drain / 40, 0, 1e-12},
      {"drain, small and slow, rtol 1e-12", 0.2, 3.5, 1.62, 0.01, 0.0, 1.0, 0.01, 0, 1e-12},
      {"drain, large, rtol 2e-12", 1e-3, 50.0, 9.81, 120.0, 0.0, 3e5, 1e3, 0, 2e-12},
      {"fill from empty, rtol 1e-12", 0.02, 0.5, 9.81, 0.0, q, 40 * tau, 0.0, 0, 1e-12},
      {"settle from above, rtol 1e-12", 0.02, 0.5, 9.81, 3 * settled, q, 40 * tau, 0.0, 0, 1e-12},
      {"near-empty steady level, rtol 3e-12", 0.01, 1.0, 9.81, 1.0, 1e-12, 100.0, 0.0, 0, 3e-12},
      {"negative inflow, rtol 1e-12", 0.01, 1.0, 9.81, 1.0, -0.01, 100.0, 0.0, 0, 1e-12},
      {"small net outflow, rtol 1e-12", 0.01, 1.0, 9.81, 1.0, -4.4e-4, 100.0, 0.0, 0, 1e-12},
      {"tiny net outflow, rtol 1e-12", 0.01, 1.0, 9.81, 1.0, -4.4e-11, 100.0, 0.0, 0, 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Torricelli exact{c.A, c.S, c.g, c.level0, c.inflow};
    const auto t = tank(c.A, c.g, c.S);
    tank::SimulationOptions o;
    o.level0 = c.level0;
    o.inflows = {c.inflow};
    o.stop_time = c.stop_time;
    o.output_interval = c.output_interval;
    if (c.rtol != 0.0) o.relative_tolerance = c.rtol;
    const auto r = tank::simulate(t, o);
    ASSERT_NE(r.reason, tank::StopReason::failure) << r.message;
    if (c.max_steps) {
      EXPECT_LE(r.steps, c.max_steps);
    }

    const long double empty = exact.empty_time();
    if (c.inflow > 0 || empty > c.stop_time + 1e-8 * c.stop_time) {
      EXPECT_EQ(r.reason, tank::StopReason::stop_time);
    } else if (empty < c.stop_time - 1e-8 * c.stop_time) {
      EXPECT_EQ(r.reason, tank::StopReason::empty);
    }
    if (r.reason == tank::StopReason::empty) {
      EXPECT_LE(std::fabs(r.end_time - empty), r.root_precision) << r.end_time << " vs " << (double)empty;
      EXPECT_LT(r.root_precision, 1e-7 * c.stop_time);
      EXPECT_EQ(r.samples.back().level, 0.0);
    } else {
      EXPECT_EQ(r.end_time, c.stop_time);
    }

    // The level range over the run, from the exact solution.
    long double range = c.level0;
    if (c.inflow > 0)
      range = std::max<long double>(range, std::min<long double>(exact.balance_level(),
                                                                 c.level0 + c.inflow * c.stop_time / c.S));
    const long double D = 2.0L * c.g * c.A * c.A;
    long double worst_level = 0, worst_eq0 = 0;
    tank::Sample worst_level_row{}, worst_eq0_row{};
    for (const auto& s : r.samples) {
      ASSERT_GE(s.level, 0.0) << "t = " << s.time;
      if (r.reason == tank::StopReason::empty && s.time == r.end_time) continue;
      const long double level_error = exact.level_error(s) / range;
      if (level_error > worst_level) {
        worst_level = level_error;
        worst_level_row = s;
      }
      if (s.level > 1e-6 * range) {
        const long double eq0 = std::fabs(s.level - (long double)s.flow * s.flow / D) / s.level;
        if (eq0 > worst_eq0) {
          worst_eq0 = eq0;
          worst_eq0_row = s;
        }
      }
    }
    EXPECT_LE(worst_level, 1e-8L) << "t = " << worst_level_row.time << ", level " << worst_level_row.level;
    EXPECT_LE(worst_eq0, 1e-8L) << "t = " << worst_eq0_row.time << ", level " << worst_eq0_row.level << ", flow "
                                << worst_eq0_row.flow;
  }
}

TEST_P(TankModelTest, RejectsInputItCannotIntegrate) {
  const auto t = tank(0.01, 9.81, 1.0);
  auto options = [] {
    tank::SimulationOptions o;
    o.level0 = 1.0;
    o.stop_time = 10.0;
    return o;
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (double level0 : {-1.0, -1e-300, nan, inf}) {
    auto o = options();
    o.level0 = level0;
    EXPECT_THROW(tank::simulate(t, o), tank::ModelError) << level0;
  }
  for (double stop : {0.0, -0.0, -5.0, nan, inf}) {
    auto o = options();
    o.stop_time = stop;
    EXPECT_THROW(tank::simulate(t, o), tank::ModelError) << stop;
  }
  for (double dt : {-1.0, nan, inf}) {
    auto o = options();
    o.output_interval = dt;
    EXPECT_THROW(tank::simulate(t, o), tank::ModelError) << dt;
  }
  auto o = options();
  o.inflows.assign(t.layout().inflows.size() + 1, 0.0);
  EXPECT_THROW(tank::simulate(t, o), tank::ModelError);
  // No tank area: equation 1's coefficient is -0.0, nothing to integrate.
  EXPECT_THROW(tank::simulate(tank(0.01, 9.81, 0.0), options()), tank::ModelError);
  // An opening or g so small that the module's derivative underflows; one
  // just above still runs.
  for (auto [area, g] : {std::pair{1e-82, 9.81}, {3e-82, 9.81}, {0.01, 1e-200}, {1.0, 1e-170}}) {
    auto o = options();
    o.stop_time = 1e90;
    EXPECT_THROW(tank::simulate(tank(area, g, 1.0), o), tank::ModelError) << area << ", " << g;
  }
  auto o_small = options();
  o_small.stop_time = 1e90;
  EXPECT_NE(tank::simulate(tank(1e-79, 9.81, 1.0), o_small).reason, tank::StopReason::failure);
}

TEST_P(TankModelTest, AnEmptyTankWithoutInflowStopsAtOnce) {
  tank::SimulationOptions o;
  o.level0 = 0.0;
  o.stop_time = 10.0;
  const auto r = tank::simulate(tank(0.01, 9.81, 1.0), o);
  EXPECT_EQ(r.reason, tank::StopReason::empty);
  EXPECT_EQ(r.end_time, 0.0);
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples[0].flow, 0.0);
}

// The stepper says it is done as it hands out a run's last row (the FMU
// tells the row where the tank ran empty by that), and only then; after a
// failure, when it has no row to give. Every further call gives nothing.
TEST_P(TankModelTest, StepperIsDoneWithItsLastRow) {
  struct Case {
    const char* name;
    double level0, inflow, stop_time;
    long max_steps;
    tank::StopReason reason;
    bool failed;   // no row comes with the end
    bool settled;  // the note says the tank settled
  };
  const Case cases[] = {
      {"to the stop time", 1.0, 0.0, 5.0, 500000, tank::StopReason::stop_time, false, false},
      {"runs empty", 1.0, 0.0, 100.0, 500000, tank::StopReason::empty, false, false},
      {"empty from the start", 0.0, 0.0, 10.0, 500000, tank::StopReason::empty, false, false},
      {"settles below the flow's resolution", 1.0, 1e-32, 100.0, 500000, tank::StopReason::stop_time, false, true},
      {"too much work between rows", 1.0, 0.0, 100.0, 3, tank::StopReason::failure, true, false},
  };
  const auto t = tank(0.01, 9.81, 1.0);  // drains from 1 m in about 45 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tank::SimulationOptions o;
    o.level0 = c.level0;
    o.inflows = {c.inflow};
    o.stop_time = c.stop_time;
    o.output_interval = 0.5;
    o.max_steps_per_output = c.max_steps;
    tank::Stepper run(t, o);
    std::vector<bool> done_after;  // done() after each row
    while (run.next()) done_after.push_back(run.done());
    const std::size_t rows = done_after.size();
    ASSERT_GT(rows, 0u);  // the first row always comes
    for (std::size_t i = 0; i + 1 < rows; ++i) EXPECT_FALSE(done_after[i]) << "row " << i;
    EXPECT_EQ(done_after.back(), !c.failed);
    EXPECT_TRUE(run.done());
    EXPECT_EQ(run.result().reason, c.reason);
    EXPECT_EQ(!run.result().note.empty(), c.settled);
    EXPECT_EQ(run.result().rows, rows);
    EXPECT_EQ(run.next(), nullptr);
    EXPECT_EQ(run.next(), nullptr);
    EXPECT_EQ(run.result().rows, rows);
    if (c.reason == tank::StopReason::empty) {
      EXPECT_EQ(run.result().last.level, 0.0);
    }
    if (!c.failed) {
      EXPECT_EQ(run.result().end_time, run.result().last.time);
    } else {
      EXPECT_FALSE(run.result().message.empty());
    }
  }
}

// Rows at t0 + i·DT exactly, then the stop time; the CSV carries every bit.
TEST_P(TankModelTest, SamplesAndCsvKeepTheTimesAndEveryBit) {
  tank::SimulationOptions o;
  o.level0 = 2.0;
  o.inflows = {0.01};
  o.stop_time = 1.0;
  o.output_interval = 0.3;  // 0.9 + 0.3 would pass the stop time
  const auto r = tank::simulate(tank(0.01, 9.81, 1.0), o);
  ASSERT_EQ(r.reason, tank::StopReason::stop_time);
  ASSERT_EQ(r.samples.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_double(static_cast<double>(i) * 0.3, r.samples[i].time));
  EXPECT_TRUE(same_double(1.0, r.samples[4].time));

  std::ostringstream csv;
  output::write_csv(csv, r.samples);
  std::istringstream in(csv.str());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "time,level,flow");
  for (const auto& s : r.samples) {
    ASSERT_TRUE(std::getline(in, line));
    std::vector<double> values;
    std::size_t start = 0;
    for (int k = 0; k < 3; ++k) {
      const auto end = line.find(',', start);
      const std::string field = line.substr(start, end - start);
      values.push_back(std::stod(field));
      start = end + 1;
    }
    EXPECT_TRUE(same_double(s.time, values[0])) << line;
    EXPECT_TRUE(same_double(s.level, values[1])) << line;
    EXPECT_TRUE(same_double(s.flow, values[2])) << line;
  }
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_EQ(output::csv_number(0.1), "0.1");
  EXPECT_EQ(output::csv_number(1.0), "1");
  EXPECT_EQ(output::csv_number(6.51398e-4), "0.000651398");
  EXPECT_EQ(output::csv_number(1e-30), "1e-30");
  EXPECT_EQ(output::csv_number(-0.0), "-0");
  // A stream that fails is an error, not a short file.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  output::CsvWriter w(broken);
  w.row(r.samples.front());
  EXPECT_THROW(w.finish(), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Modules, TankModelTest, testing::ValuesIn(known_modules()), module_name);

// Vorsa.dolvy2 with inflows q1 and q2 is Vorsa.dolvy with q1 + q2.
TEST(TankModelTwoInlets, MatchesOneInletWithTheSum) {
  host::host().reset();
  auto one = host::Module::open(known_module("dolvy_module").path);
  auto two = host::Module::open(known_module("dolvy2_module").path);
  const auto d1 = one.declare();
  const auto d2 = two.declare();
  auto parameters = [](const KnownModule& s) {
    host::ParameterSet p;
    p.set(s.opening_area_name(), 0.015);
    p.set(s.gravity_name(), 9.81);
    p.set(s.tank_area_name(), 0.8);
    return p;
  };
  const Tank t1(d1, parameters(known_module("dolvy_module")));
  const Tank t2(d2, parameters(known_module("dolvy2_module")));
  const double q1 = 0.004, q2 = 0.0075;
  for (double level0 : {0.0, 0.4, 3.0}) {
    SCOPED_TRACE(level0);
    tank::SimulationOptions o1, o2;
    o1.level0 = o2.level0 = level0;
    o1.stop_time = o2.stop_time = 200.0;
    o1.inflows = {q1 + q2};
    o2.inflows = {q1, q2};
    const auto r1 = tank::simulate(t1, o1);
    const auto r2 = tank::simulate(t2, o2);
    ASSERT_EQ(r1.reason, r2.reason);
    ASSERT_EQ(r1.samples.size(), r2.samples.size());
    for (std::size_t i = 0; i < r1.samples.size(); ++i) {
      EXPECT_EQ(r1.samples[i].time, r2.samples[i].time);
      EXPECT_NEAR(r1.samples[i].level, r2.samples[i].level, 1e-12 * std::fmax(1.0, r1.samples[i].level));
      EXPECT_NEAR(r1.samples[i].flow, r2.samples[i].flow, 1e-12 * std::fmax(1.0, r1.samples[i].flow));
    }
  }
}

// A million rows make a picture of a few thousand points that keeps each
// curve's extremes; a failing stream is an error.
TEST(TankModelPlot, ReducesTheRowsAndLabelsTheAxes) {
  const long n = 1000000;
  output::PlotReducer reduced(0.0, 1.0 / n);
  for (long i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    reduced.add({t, i == 123457 ? 5.0 : 1.0 - t, i == 765433 ? -3.0 : t});
  }
  const auto level = reduced.level(), flow = reduced.flow();
  EXPECT_LE(level.time.size(), 4000u);
  EXPECT_EQ(*std::max_element(level.value.begin(), level.value.end()), 5.0);
  EXPECT_EQ(*std::min_element(flow.value.begin(), flow.value.end()), -3.0);
  EXPECT_TRUE(std::is_sorted(level.time.begin(), level.time.end()));
  EXPECT_EQ(level.time.front(), 0.0);
  EXPECT_EQ(level.time.back(), 1.0);

  // A run that ends at 1 % of its planned time keeps as much detail.
  output::PlotReducer early(0.0, 1.0 / n);
  for (long i = 0; i <= n / 100; ++i) early.add({static_cast<double>(i) / n, 0.0, 0.0});
  EXPECT_GE(early.level().time.size(), 1000u);

  std::ostringstream svg;
  output::write_plot(svg, reduced, {"Vorsa.dolvy: Sdolvy = 1", "initial level 1 m"});
  EXPECT_NE(svg.str().find("<svg"), std::string::npos);
  EXPECT_LT(svg.str().size(), 400000u);
  // PLplot writes each character of a text as a character reference.
  auto svg_text = [](std::string_view s) {
    std::string out;
    for (char c : s) out += fmt::format("&#x{:x};", static_cast<unsigned char>(c));
    return out;
  };
  for (const char* label : {"level (m)", "time (s)", "Vorsa.dolvy: Sdolvy = 1", "initial level 1 m"})
    EXPECT_NE(svg.str().find(svg_text(label)), std::string::npos) << label;

  // Small values: the axis says its power of ten instead of long tick labels.
  output::PlotReducer small(0.0, 1e-4);
  for (int i = 0; i <= 10; ++i) small.add({i * 1e-4, 1e-3 * (1 + i), 1e-7 * i});
  std::ostringstream small_svg;
  output::write_plot(small_svg, small, {"t", "s"});
  EXPECT_NE(small_svg.str().find(svg_text("level (10")), std::string::npos);
  EXPECT_NE(small_svg.str().find(svg_text("time (10")), std::string::npos);

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_THROW(output::write_plot(broken, reduced, {"t", "s"}), std::runtime_error);
}

// A text of PLplot's SVG: its baseline in pixels from the picture's top, the
// rise and size of its first superscript (0 without), its characters.
struct SvgText {
  double baseline, rise, superscript_size;
  std::string text;
};

// PLplot places each text with matrix(a b c d tx ty) in a picture whose y
// axis points up (from the bottom edge) and an offset y inside it.
std::vector<SvgText> svg_texts(const std::string& svg, double height) {
  std::vector<SvgText> texts;
  const std::regex element(R"re(<text([^>]*)>([\s\S]*?)</text>)re"), matrix(R"re(matrix\(([^)]*)\))re"),
      offset(R"re(\by="([^"]*)")re"), superscript(R"re(dy="(-[0-9.]+)" font-size="([0-9.]+)")re"),
      reference(R"re(&#x([0-9a-f]+);)re"), tag(R"re(<[^>]*>)re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), element), end; it != end; ++it) {
    const std::string attributes = (*it)[1], body = (*it)[2];
    std::smatch m, y, sup;
    if (!std::regex_search(attributes, m, matrix) || !std::regex_search(attributes, y, offset)) continue;
    std::istringstream numbers(m[1].str());
    double v[6] = {};
    for (double& x : v) numbers >> x;
    SvgText t{height - v[5] + std::stod(y[1].str()), 0.0, 0.0, ""};
    if (std::regex_search(body, sup, superscript)) {
      t.rise = -std::stod(sup[1].str());
      t.superscript_size = std::stod(sup[2].str());
    }
    const std::string plain = std::regex_replace(body, tag, "");
    for (std::sregex_token_iterator c(plain.begin(), plain.end(), reference, 1), stop; c != stop; ++c)
      t.text += static_cast<char>(std::stoi(c->str(), nullptr, 16));
    texts.push_back(t);
  }
  return texts;
}

// The power of ten in the time axis's label stays below the tick labels
// above it, on very small and very large plots alike.
TEST(TankModelPlot, TheTimeLabelsPowerClearsTheTickLabels) {
  struct Case {
    const char* name;
    double time, value;
  };
  const Case cases[] = {{"small", 1e-8, 1e-9}, {"large", 3e7, 2e5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    output::PlotReducer reduced(0.0, c.time / 10);
    for (int i = 0; i <= 10; ++i) reduced.add({i * c.time / 10, c.value * (10 - i), c.value * i});
    std::ostringstream svg;
    output::write_plot(svg, reduced, {"t", "s"});
    const auto texts = svg_texts(svg.str(), 700.0);
    const auto label =
        std::find_if(texts.begin(), texts.end(), [](const SvgText& t) { return t.text.rfind("time (10", 0) == 0; });
    ASSERT_NE(label, texts.end()) << svg.str().substr(0, 2000);
    ASSERT_GT(label->rise, 0.0);
    // The tick labels of the time axis: the numbers with the nearest
    // baseline above the label's.
    double ticks = 0.0;
    for (const auto& t : texts)
      if (t.baseline < label->baseline && !t.text.empty() && std::isdigit(static_cast<unsigned char>(t.text[0])))
        ticks = std::max(ticks, t.baseline);
    ASSERT_GT(ticks, 0.0);
    const double superscript_top = label->baseline - label->rise - label->superscript_size;
    EXPECT_GE(superscript_top, ticks) << "the power's top at " << superscript_top
                                      << " px, the tick labels' baseline at " << ticks << " px";
  }
}

}  // namespace
}  // namespace vorsa::test
