// The tank model of vorsa solve and simulate, against each module: what it
// reads from the declaration, the module's derivatives against finite
// differences, Newton's method, and the integrated DAE against Torricelli's
// analytic solution.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integrate.h"
#include "module_table.h"
#include "newton.h"
#include "output.h"
#include "tank.h"

namespace vorsa::test {
namespace {

using sim::Tank;

double relative_error(double expected, double actual) {
  return std::fabs(actual - expected) / std::fabs(expected);
}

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
      {0.01, 9.81, 2.0, 0.05}, {2.0, 0.5, 1.0, 3.0},   {2.0, 0.5, 0.25, -3.0},     {1e-3, 1.62, 1e3, 1e-4},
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
    const auto r = sim::solve_equation0(t, sim::Unknown::flow, level, 1.0);
    ASSERT_TRUE(r.converged) << r.message;
    EXPECT_LT(relative_error(area * std::sqrt(2 * g * level), r.value), 1e-14);
    EXPECT_LE(std::fabs(r.residual), 4e-16 * level);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.front().value, 1.0);
    EXPECT_GT(r.iterations, 0);
  }
  // A negative start finds the negative root.
  const auto negative = sim::solve_equation0(t, sim::Unknown::flow, 2.0, -1.0);
  ASSERT_TRUE(negative.converged);
  EXPECT_LT(relative_error(-area * std::sqrt(2 * g * 2.0), negative.value), 1e-14);
  // The level given the flow: equation 0 is linear in it, one step.
  const auto level = sim::solve_equation0(t, sim::Unknown::level, 0.05, 0.0);
  ASSERT_TRUE(level.converged);
  EXPECT_EQ(level.iterations, 1);
  EXPECT_LT(relative_error(0.05 * 0.05 / (2 * g * area * area), level.value), 1e-15);
}

TEST_P(TankModelTest, NewtonReportsAZeroDerivative) {
  // At flow 0 the derivative with respect to the flow is 0: no Newton step.
  const auto r = sim::solve_equation0(tank(0.01, 9.81, 1.0), sim::Unknown::flow, 2.0, 0.0);
  EXPECT_FALSE(r.converged);
  EXPECT_NE(r.message.find("derivative"), std::string::npos) << r.message;
}

TEST_P(TankModelTest, ZeroOpeningOrGravityReachesTheAssertion) {
  const auto& a = known().assertion;
  const std::string location = known().qualified_name + ":" + std::to_string(a.begin_line) + ":" +
                               std::to_string(a.begin_column) + "-" + std::to_string(a.end_line) + ":" +
                               std::to_string(a.end_column);
  for (auto [area, g] : {std::pair{0.0, 9.81}, {0.01, 0.0}, {0.01, -0.0}}) {
    const auto t = tank(area, g, 1.0);
    const auto failure = t.assertion();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Input must be non zero");
    EXPECT_EQ(failure->identifier, "equation_language:matrix:NonZeroInputRequired");
    EXPECT_EQ(failure->location, location);
    EXPECT_THROW(sim::solve_equation0(t, sim::Unknown::flow, 1.0, 1.0), sim::AssertionFailed);
    sim::SimulationOptions o;
    o.level0 = 1.0;
    o.stop_time = 1.0;
    EXPECT_THROW(sim::simulate(t, o), sim::AssertionFailed);
  }
}

// Draining with no inflow: sqrt(h(t)) = sqrt(h0) - (A/S)·sqrt(g/2)·t, empty
// at T = (S/A)·sqrt(2·h0/g).
TEST_P(TankModelTest, DrainsAsTorricelliSays) {
  struct Case {
    double area, tank_area, g, level0;
  };
  const Case cases[] = {{0.01, 1.0, 9.81, 2.0}, {0.2, 3.5, 1.62, 0.01}, {1e-3, 50.0, 9.81, 120.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "A " << c.area << ", S " << c.tank_area << ", g " << c.g << ", h0 " << c.level0);
    const auto t = tank(c.area, c.g, c.tank_area);
    const double empty_at = (c.tank_area / c.area) * std::sqrt(2 * c.level0 / c.g);
    sim::SimulationOptions o;
    o.level0 = c.level0;
    o.stop_time = 2 * empty_at;
    o.output_interval = empty_at / 40;
    const auto r = sim::simulate(t, o);
    ASSERT_EQ(r.reason, sim::StopReason::empty) << r.message;
    EXPECT_LT(relative_error(empty_at, r.end_time), 1e-6) << r.end_time;
    EXPECT_EQ(r.samples.back().time, r.end_time);
    int checked = 0;
    for (const auto& s : r.samples) {
      if (s.time > 0.95 * empty_at) continue;
      const double root = std::sqrt(c.level0) - (c.area / c.tank_area) * std::sqrt(c.g / 2) * s.time;
      EXPECT_LT(relative_error(root, std::sqrt(s.level)), 1e-6) << "t = " << s.time;
      EXPECT_LT(relative_error(c.area * std::sqrt(2 * c.g) * root, s.flow), 1e-6) << "t = " << s.time;
      ++checked;
    }
    EXPECT_GE(checked, 38);
  }
}

// A constant inflow q: the level settles at q²/(2·g·A²), from an empty tank
// (where the flow's slope is infinite) and from above.
TEST_P(TankModelTest, SettlesWhereInflowMeetsOutflow) {
  const double area = 0.02, tank_area = 0.5, g = 9.81, q = 0.03;
  const double settled = q * q / (2 * g * area * area);
  const double time_constant = 2 * tank_area * settled / q;
  const auto t = tank(area, g, tank_area);
  for (double level0 : {0.0, 3 * settled}) {
    SCOPED_TRACE(level0);
    sim::SimulationOptions o;
    o.level0 = level0;
    o.inflows = {q};
    o.stop_time = 40 * time_constant;
    const auto r = sim::simulate(t, o);
    ASSERT_EQ(r.reason, sim::StopReason::stop_time) << r.message;
    EXPECT_EQ(r.end_time, o.stop_time);
    EXPECT_LT(relative_error(settled, r.samples.back().level), 1e-6);
    EXPECT_LT(relative_error(q, r.samples.back().flow), 1e-6);
  }
}

TEST_P(TankModelTest, RejectsInputItCannotIntegrate) {
  const auto t = tank(0.01, 9.81, 1.0);
  auto options = [] {
    sim::SimulationOptions o;
    o.level0 = 1.0;
    o.stop_time = 10.0;
    return o;
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (double level0 : {-1.0, -1e-300, nan, inf}) {
    auto o = options();
    o.level0 = level0;
    EXPECT_THROW(sim::simulate(t, o), sim::ModelError) << level0;
  }
  for (double stop : {0.0, -0.0, -5.0, nan, inf}) {
    auto o = options();
    o.stop_time = stop;
    EXPECT_THROW(sim::simulate(t, o), sim::ModelError) << stop;
  }
  for (double dt : {-1.0, nan, inf}) {
    auto o = options();
    o.output_interval = dt;
    EXPECT_THROW(sim::simulate(t, o), sim::ModelError) << dt;
  }
  auto o = options();
  o.inflows.assign(t.layout().inflows.size() + 1, 0.0);
  EXPECT_THROW(sim::simulate(t, o), sim::ModelError);
  // No tank area: equation 1's coefficient is -0.0, nothing to integrate.
  EXPECT_THROW(sim::simulate(tank(0.01, 9.81, 0.0), options()), sim::ModelError);
}

TEST_P(TankModelTest, AnEmptyTankWithoutInflowStopsAtOnce) {
  sim::SimulationOptions o;
  o.level0 = 0.0;
  o.stop_time = 10.0;
  const auto r = sim::simulate(tank(0.01, 9.81, 1.0), o);
  EXPECT_EQ(r.reason, sim::StopReason::empty);
  EXPECT_EQ(r.end_time, 0.0);
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples[0].flow, 0.0);
}

// Rows at t0 + i·DT exactly, then the stop time; the CSV carries every bit.
TEST_P(TankModelTest, SamplesAndCsvKeepTheTimesAndEveryBit) {
  sim::SimulationOptions o;
  o.level0 = 2.0;
  o.inflows = {0.01};
  o.stop_time = 1.0;
  o.output_interval = 0.3;  // 0.9 + 0.3 would pass the stop time
  const auto r = sim::simulate(tank(0.01, 9.81, 1.0), o);
  ASSERT_EQ(r.reason, sim::StopReason::stop_time);
  ASSERT_EQ(r.samples.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_double(static_cast<double>(i) * 0.3, r.samples[i].time));
  EXPECT_TRUE(same_double(1.0, r.samples[4].time));

  std::ostringstream csv;
  sim::write_csv(csv, r.samples);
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
  EXPECT_EQ(sim::csv_number(0.1), "0.10000000000000001");
  EXPECT_EQ(sim::csv_number(1.0), "1");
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
    sim::SimulationOptions o1, o2;
    o1.level0 = o2.level0 = level0;
    o1.stop_time = o2.stop_time = 200.0;
    o1.inflows = {q1 + q2};
    o2.inflows = {q1, q2};
    const auto r1 = sim::simulate(t1, o1);
    const auto r2 = sim::simulate(t2, o2);
    ASSERT_EQ(r1.reason, r2.reason);
    ASSERT_EQ(r1.samples.size(), r2.samples.size());
    for (std::size_t i = 0; i < r1.samples.size(); ++i) {
      EXPECT_EQ(r1.samples[i].time, r2.samples[i].time);
      EXPECT_NEAR(r1.samples[i].level, r2.samples[i].level, 1e-12 * std::fmax(1.0, r1.samples[i].level));
      EXPECT_NEAR(r1.samples[i].flow, r2.samples[i].flow, 1e-12 * std::fmax(1.0, r1.samples[i].flow));
    }
  }
}

TEST(TankModelPlot, WritesAnSvgAndRefusesAPathItCannotWrite) {
  const std::vector<sim::Sample> samples{{0.0, 2.0, 0.06}, {1.0, 1.5, 0.05}, {2.0, 1.0, 0.04}};
  const auto path = std::filesystem::path(testing::TempDir()) / "vorsa_tank_plot.svg";
  sim::write_plot(path, samples, "Vorsa.dolvy: level and flow");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<svg"), std::string::npos);
  // PLplot writes each character of a text as a character reference.
  auto svg_text = [](std::string_view s) {
    std::string out;
    for (char c : s) out += fmt::format("&#x{:x};", static_cast<unsigned char>(c));
    return out;
  };
  for (const char* label : {"level", "flow", "time", "Vorsa.dolvy: level and flow"})
    EXPECT_NE(text.str().find(svg_text(label)), std::string::npos) << label;
  std::filesystem::remove(path);
  EXPECT_THROW(sim::write_plot("/nonexistent-dir/plot.svg", samples, "x"), std::runtime_error);
}

}  // namespace
}  // namespace vorsa::test
