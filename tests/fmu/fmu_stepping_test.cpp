// How the FMUs the build made are stepped, through the tests' own importer,
// for every module, both versions of the standard and, where it applies,
// both interfaces: Co-Simulation continuing one integration across
// communication steps of any size, Model Exchange through the empty tank's
// event, the level's nominal, and the functions declared there, against
// Torricelli's closed form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "importer.h"
#include "run_vorsa.h"
#include "vorsa_fmu_list.h"
#include "vorsa_module_list.h"

namespace vorsa::fmu_test {
namespace {

std::string fmu_path(const std::string& module, int version) {
  for (const auto& e : vorsa::fmu_list::fmus)
    if (module == e.module && version == e.version) return e.path;
  ADD_FAILURE() << "no FMU of " << module << " for FMI " << version;
  return {};
}

std::vector<std::string> module_names() {
  std::vector<std::string> names;
  for (const auto& e : vorsa::module_list::modules) names.push_back(e.name);
  return names;
}

std::string first_inflow(const ModelDescription& d) {
  for (const auto& v : d.variables)
    if (v.causality == "input") return v.name;
  ADD_FAILURE() << "no inflow";
  return {};
}

// Torricelli's tank draining without inflow: h(t) = (sqrt(h0) - k·t)² until
// it is empty, with k = (a/S)·sqrt(g/2).
struct Torricelli {
  double h0, k;
  double opening, area, g;
  // Where an inflow q holds the level: q²/(2·g·a²).
  double steady(double q) const { return q * q / (2.0 * g * opening * opening); }
  double empty_time() const { return std::sqrt(h0) / k; }
  double level(double t) const { return t < empty_time() ? std::pow(std::sqrt(h0) - k * t, 2.0) : 0.0; }
  // With a constant inflow q: u = sqrt(level) moves from u0 towards the
  // steady u_s = q/r, r = a·sqrt(2g), as t(u) = 2S/r·((u0 - u) + u_s·ln((u_s -
  // u0)/(u_s - u))), which is monotonic in u and solved by bisection.
  double level(double t, double q) const {
    const double r = opening * std::sqrt(2.0 * g), u0 = std::sqrt(h0), us = q / r;
    if (u0 == us || !(t > 0.0)) return h0;
    const auto time_at = [&](double u) { return 2.0 * area / r * ((u0 - u) + us * std::log((us - u0) / (us - u))); };
    double lo = u0, hi = us;
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      if (mid == lo || mid == hi) break;
      (time_at(mid) < t ? lo : hi) = mid;
    }
    const double u = 0.5 * (lo + hi);
    return u * u;
  }
};

// One instance, FMI 3.0 or 2.0, through the calls these tests make. Every
// call returns the standard's status as an int (both versions number OK 0
// and Error 3).
class Instance {
 public:
  Instance(const LoadedFmu& fmu, int version, bool co_simulation) : fmu_(fmu), version_(version) {
    const char* token = fmu.description().token.c_str();
    if (version == 3) {
      i3_ = co_simulation ? fmu.fmi3().fmi3InstantiateCoSimulation("tank", token, nullptr, false, true, false, false,
                                                                   nullptr, 0, &log, log3, nullptr)
                          : fmu.fmi3().fmi3InstantiateModelExchange("tank", token, nullptr, false, true, &log, log3);
    } else {
      i2_ = fmu.fmi2().fmi2Instantiate("tank", co_simulation ? fmi2CoSimulation : fmi2ModelExchange, token, "",
                                       &callbacks_, fmi2False, fmi2True);
    }
  }
  ~Instance() {
    if (i3_) fmu_.fmi3().fmi3FreeInstance(i3_);
    if (i2_) fmu_.fmi2().fmi2FreeInstance(i2_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool made() const { return i3_ || i2_; }

  int set(const std::string& name, double value) {
    const std::uint32_t vr = fmu_.reference(name);
    return version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3SetFloat64(i3_, &vr, 1, &value, 1))
                         : static_cast<int>(fmu_.fmi2().fmi2SetReal(i2_, &vr, 1, &value));
  }
  double get(const std::string& name) {
    const std::uint32_t vr = fmu_.reference(name);
    double value = std::nan("");
    const int s = version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3GetFloat64(i3_, &vr, 1, &value, 1))
                                : static_cast<int>(fmu_.fmi2().fmi2GetReal(i2_, &vr, 1, &value));
    EXPECT_EQ(s, 0) << name << "\n" << log.all();
    return value;
  }
  // Initialization from t = 0, with a stop time unless it is 0.
  int initialize(double stop_time) {
    const bool defined = stop_time > 0.0;
    if (version_ == 3) {
      if (int s = fmu_.fmi3().fmi3EnterInitializationMode(i3_, false, 0.0, 0.0, defined, stop_time)) return s;
      return fmu_.fmi3().fmi3ExitInitializationMode(i3_);
    }
    if (int s = fmu_.fmi2().fmi2SetupExperiment(i2_, fmi2False, 0.0, 0.0, defined, stop_time)) return s;
    if (int s = fmu_.fmi2().fmi2EnterInitializationMode(i2_)) return s;
    return fmu_.fmi2().fmi2ExitInitializationMode(i2_);
  }
  // Co-Simulation: the step from `time` by `step`.
  int step(double time, double step) {
    if (version_ == 3) {
      fmi3Boolean event = false, terminate = false, early = false;
      double last = 0.0;
      return fmu_.fmi3().fmi3DoStep(i3_, time, step, true, &event, &terminate, &early, &last);
    }
    return fmu_.fmi2().fmi2DoStep(i2_, time, step, fmi2True);
  }

  // Model Exchange.
  // The event iteration, then continuous-time mode; whether the state changed.
  bool update() {
    bool changed = false;
    if (version_ == 3) {
      fmi3Boolean need = false, terminate = false, nominals = false, values = false, next_defined = false;
      double next = 0.0;
      EXPECT_EQ(fmu_.fmi3().fmi3UpdateDiscreteStates(i3_, &need, &terminate, &nominals, &values, &next_defined, &next),
                fmi3OK);
      EXPECT_EQ(fmu_.fmi3().fmi3EnterContinuousTimeMode(i3_), fmi3OK);
      changed = values;
    } else {
      fmi2EventInfo info{};
      EXPECT_EQ(fmu_.fmi2().fmi2NewDiscreteStates(i2_, &info), fmi2OK);
      EXPECT_EQ(fmu_.fmi2().fmi2EnterContinuousTimeMode(i2_), fmi2OK);
      changed = info.valuesOfContinuousStatesChanged != fmi2False;
    }
    return changed;
  }
  bool event() {
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3EnterEventMode(i3_))
                            : static_cast<int>(fmu_.fmi2().fmi2EnterEventMode(i2_)),
              0);
    return update();
  }
  void set_state(double t, double h) {
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3SetTime(i3_, t))
                            : static_cast<int>(fmu_.fmi2().fmi2SetTime(i2_, t)),
              0);
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3SetContinuousStates(i3_, &h, 1))
                            : static_cast<int>(fmu_.fmi2().fmi2SetContinuousStates(i2_, &h, 1)),
              0);
  }
  double derivative(double t, double h) {
    set_state(t, h);
    double d = std::nan("");
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3GetContinuousStateDerivatives(i3_, &d, 1))
                            : static_cast<int>(fmu_.fmi2().fmi2GetDerivatives(i2_, &d, 1)),
              0)
        << log.all();
    return d;
  }
  double state() {
    double x = std::nan("");
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3GetContinuousStates(i3_, &x, 1))
                            : static_cast<int>(fmu_.fmi2().fmi2GetContinuousStates(i2_, &x, 1)),
              0);
    return x;
  }
  double indicator() {
    double z = std::nan("");
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3GetEventIndicators(i3_, &z, 1))
                            : static_cast<int>(fmu_.fmi2().fmi2GetEventIndicators(i2_, &z, 1)),
              0);
    return z;
  }
  double nominal() {
    double x = std::nan("");
    EXPECT_EQ(version_ == 3 ? static_cast<int>(fmu_.fmi3().fmi3GetNominalsOfContinuousStates(i3_, &x, 1))
                            : static_cast<int>(fmu_.fmi2().fmi2GetNominalsOfContinuousStates(i2_, &x, 1)),
              0);
    return x;
  }
  // d(unknown)/d(known), or NaN where the call fails.
  double partial(const std::string& unknown, const std::string& known) {
    const std::uint32_t u = fmu_.reference(unknown), k = fmu_.reference(known);
    const double seed = 1.0;
    double out = std::nan("");
    const int s = version_ == 3
                      ? static_cast<int>(fmu_.fmi3().fmi3GetDirectionalDerivative(i3_, &u, 1, &k, 1, &seed, 1, &out, 1))
                      : static_cast<int>(fmu_.fmi2().fmi2GetDirectionalDerivative(i2_, &u, 1, &k, 1, &seed, &out));
    return s == 0 ? out : std::nan("");
  }

  Log log;

 private:
  const LoadedFmu& fmu_;
  int version_;
  fmi3Instance i3_ = nullptr;
  fmi2CallbackFunctions callbacks_{log2, nullptr, nullptr, nullptr, &log};
  fmi2Component i2_ = nullptr;
};

Torricelli torricelli(const LoadedFmu& fmu, const std::string& module, double h0) {
  const auto& d = fmu.description();
  const bool v3 = module == "dolvy3_module";
  const double a = *d.variable(v3 ? "Sv" : "Sodtok").start, S = *d.variable(v3 ? "S" : "Sdolvy").start,
               g = *d.variable("g").start;
  return {h0, a / S * std::sqrt(g / 2.0), a, S, g};
}

std::string version_name(int version) { return "_fmi" + std::to_string(version); }

// ---- Co-Simulation: one integration across steps of any size ----------------

// A master's communication points: the times it names as the start of each
// step and the step sizes, as it computes them.
struct Point {
  double time, step;
};

struct StepCase {
  const char* name;
  double stop_time;  // given at initialization; 0: none
  std::function<std::vector<Point>()> points;
  // The last step ends past the stop time: it is refused with this message.
  const char* refused = nullptr;
};

// Points at k·h, the steps their differences: they differ from h and from
// one another in their last bits.
std::vector<Point> k_times_h(double h, long n) {
  std::vector<Point> p;
  for (long k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) * h, next = static_cast<double>(k + 1) * h;
    p.push_back({t, next - t});
  }
  return p;
}

// Points through `times`, each step from one to the next.
std::vector<Point> through(const std::vector<double>& times) {
  std::vector<Point> p;
  for (std::size_t i = 0; i + 1 < times.size(); ++i) p.push_back({times[i], times[i + 1] - times[i]});
  return p;
}

const StepCase step_cases[] = {
    {"k_times_h", 100.0, [] { return k_times_h(0.01, 6000); }},
    // Steps of 1 s, shortened to meet sync points in between.
    {"shortened_to_sync_points", 80.0,
     [] {
       return through({0, 1, 2, 3, 3.5, 4, 5, 10.0 / 3.0 + 3.0, 7, 8, 20.125, 21, 40, 63.5, 63.9, 64, 65, 70});
     }},
    {"first_step_of_1e_minus_9", 80.0,
     [] {
       return through({0, 1e-9, 1, 2, 30, 60, 62, 80});
     }},
    // Without a stop time, a step that ends between the run's rows (as a
    // master's last step shortened to its own stop time does).
    {"shortened_without_a_stop_time", 0.0,
     [] {
       return through({0, 1, 2, 2.5, 3.25, 10, 63.2});
     }},
    {"step_of_1e7", 0.0,
     [] {
       return through({0, 1, 1e7 + 1});
     }},
    // Every step starts one unit in the last place after the FMU's time.
    {"start_an_ulp_late", 70.0,
     [] {
       std::vector<Point> p;
       for (int k = 0; k < 140; ++k) {
         const double t = 0.5 * k;
         p.push_back({k == 0 ? t : std::nextafter(t, HUGE_VAL), 0.5});
       }
       return p;
     }},
    {"past_the_stop_time", 9.5,
     [] {
       return through({0, 1, 2, 5, 9, 10});
     },
     "past the stop time 9.5"},
};

class CoSimulationSteps : public testing::TestWithParam<std::tuple<std::string, int, StepCase>> {};
INSTANTIATE_TEST_SUITE_P(Fmu, CoSimulationSteps,
                         testing::Combine(testing::ValuesIn(module_names()), testing::Values(3, 2),
                                          testing::ValuesIn(step_cases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + version_name(std::get<1>(info.param)) + "_" +
                                  std::get<2>(info.param).name;
                         });

// Every step is taken, and at every point the level is the closed form's
// within the bound vorsa simulate documents (1e-8 of the level's range); a
// step past the stop time given at initialization is an error that says so.
TEST_P(CoSimulationSteps, AreTakenWithinTheBound) {
  const auto& [module, version, c] = GetParam();
  LoadedFmu fmu(fmu_path(module, version));
  const double h0 = 2.0;
  const auto exact = torricelli(fmu, module, h0);
  Instance cs(fmu, version, true);
  ASSERT_TRUE(cs.made()) << cs.log.all();
  ASSERT_EQ(cs.set("level", h0), 0);
  ASSERT_EQ(cs.initialize(c.stop_time), 0) << cs.log.all();
  const auto points = c.points();
  for (std::size_t k = 0; k < points.size(); ++k) {
    const auto [time, step] = points[k];
    const int status = cs.step(time, step);
    if (c.refused && k + 1 == points.size()) {
      EXPECT_EQ(status, 3) << "the step to " << time + step;
      EXPECT_NE(cs.log.all().find(c.refused), std::string::npos) << cs.log.all();
      return;
    }
    ASSERT_EQ(status, 0) << "the step from " << time << " by " << step << "\n" << cs.log.all();
    const double t = time + step;
    ASSERT_NEAR(cs.get("level"), exact.level(t), 1e-8 * h0) << "at t = " << t;
  }
  EXPECT_EQ(c.refused, nullptr) << "no step was refused";
}

// Points at k·h give, to the bit, what steps of h give: vorsa simulate's
// rows at the interval h.
TEST(FmuCoSimulationSteps, KTimesHIsConstantSteps) {
  for (int version : {3, 2}) {
    LoadedFmu fmu(fmu_path("dolvy_module", version));
    Instance by_k(fmu, version, true), by_sum(fmu, version, true);
    for (auto* cs : {&by_k, &by_sum}) {
      ASSERT_EQ(cs->set("level", 2.0), 0);
      ASSERT_EQ(cs->initialize(100.0), 0) << cs->log.all();
    }
    const double h = 0.01;
    double sum = 0.0;
    for (const auto& [time, step] : k_times_h(h, 7000)) {
      ASSERT_EQ(by_k.step(time, step), 0) << by_k.log.all();
      ASSERT_EQ(by_sum.step(sum, h), 0) << by_sum.log.all();
      sum += h;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(by_k.get("level")), std::bit_cast<std::uint64_t>(by_sum.get("level")))
          << "FMI " << version << ", t = " << time + step;
    }
  }
}

// ---- Co-Simulation: an inflow set before every step ------------------------

// How a master computes its communication points and the inflow it sets
// before each step from an input that holds one value q from 0 to the stop
// time T.
struct InputCase {
  const char* name;
  bool k_times_h;  // the points at k·h, else each the sum of the steps before it
  // The value set at time t: q itself, or a linear interpolation of the
  // input's two equal samples, which differs from q in its last bits.
  double (*value)(double q, double t, double stop);
};

const InputCase input_cases[] = {
    {"same_value_at_k_times_h", true, [](double q, double, double) { return q; }},
    {"interpolated_at_k_times_h", true,
     [](double q, double t, double stop) {
       const double w0 = (stop - t) / stop, w1 = 1.0 - w0;
       return w0 * q + w1 * q;
     }},
    {"interpolated_at_sums_of_steps", false,
     [](double q, double t, double stop) {
       const double w = t / stop;
       return q * (1.0 - w) + q * w;
     }},
};

class CoSimulationInput : public testing::TestWithParam<std::tuple<std::string, int, InputCase>> {};
INSTANTIATE_TEST_SUITE_P(Fmu, CoSimulationInput,
                         testing::Combine(testing::ValuesIn(module_names()), testing::Values(3, 2),
                                          testing::ValuesIn(input_cases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + version_name(std::get<1>(info.param)) + "_" +
                                  std::get<2>(info.param).name;
                         });

// A tank of 2 m with an inflow that holds it at a quarter of that, stepped
// by 0.01 s without a stop time (as the FMU Compliance Checker does) with
// the inflow set before every step: the level stays within the bound vorsa
// simulate documents (1e-8 of the level's range) of the closed form.
TEST_P(CoSimulationInput, SetEveryStepKeepsTheBound) {
  const auto& [module, version, c] = GetParam();
  LoadedFmu fmu(fmu_path(module, version));
  const double h0 = 2.0, h = 0.01, stop = 60.0;
  const auto exact = torricelli(fmu, module, h0);
  const double q = exact.opening * std::sqrt(2.0 * exact.g) * 0.5 * std::sqrt(h0);
  const auto inflow = first_inflow(fmu.description());
  Instance cs(fmu, version, true);
  ASSERT_TRUE(cs.made()) << cs.log.all();
  ASSERT_EQ(cs.set("level", h0), 0);
  ASSERT_EQ(cs.set(inflow, q), 0);
  ASSERT_EQ(cs.initialize(0.0), 0) << cs.log.all();
  double t = 0.0, worst = 0.0, worst_at = 0.0;
  for (long k = 0; t < stop; ++k) {
    const double next = c.k_times_h ? static_cast<double>(k + 1) * h : t + h;
    ASSERT_EQ(cs.set(inflow, c.value(q, t, stop)), 0) << cs.log.all();
    ASSERT_EQ(cs.step(t, next - t), 0) << "the step from " << t << "\n" << cs.log.all();
    t = next;
    const double error = std::fabs(cs.get("level") - exact.level(t, q));
    if (error > worst) worst = error, worst_at = t;
  }
  EXPECT_LE(worst / h0, 1e-8) << "at t = " << worst_at;
}

// ---- Model Exchange: the empty tank ---------------------------------------

class EmptyTank : public testing::TestWithParam<std::tuple<std::string, int>> {};
INSTANTIATE_TEST_SUITE_P(Fmu, EmptyTank, testing::Combine(testing::ValuesIn(module_names()), testing::Values(3, 2)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + version_name(std::get<1>(info.param));
                         });

// Drained with Euler's method past its empty time: the event indicator
// changes sign once, where the tank runs empty, and is never 0 after it
// (an importer's root finder reports an indicator identically 0); at the
// empty tank every declared function answers, finite and right: no outflow
// at any level at or below 0, der(level) held at 0 against the level, and
// an inflow that fills it at 1/S; the instance lives on, and a filling tank
// is watched again.
TEST_P(EmptyTank, IsACleanStateEvent) {
  const auto& [module, version] = GetParam();
  LoadedFmu fmu(fmu_path(module, version));
  const auto inflow = first_inflow(fmu.description());
  const auto exact = torricelli(fmu, module, 1.0);
  Instance me(fmu, version, false);
  ASSERT_TRUE(me.made()) << me.log.all();
  ASSERT_EQ(me.set("level", 1.0), 0);
  ASSERT_EQ(me.initialize(0.0), 0) << me.log.all();
  me.update();
  const double dt = 0.01;
  double t = 0.0, h = me.state(), z = me.indicator();
  int events = 0;
  for (long i = 1; t < exact.empty_time() + 5.0; ++i) {
    h += dt * me.derivative(t, h);
    t = static_cast<double>(i) * dt;
    me.set_state(t, h);
    const double z_now = me.indicator();
    if ((z > 0.0) != (z_now > 0.0)) {
      ++events;
      if (me.event()) h = me.state();
    }
    z = me.indicator();
    if (events > 0) {
      ASSERT_NE(z, 0.0) << "the indicator at t = " << t;
    }
  }
  EXPECT_EQ(events, 1);
  EXPECT_EQ(me.state(), 0.0);
  const double area = exact.area;
  EXPECT_EQ(me.partial("flow", "level"), 0.0) << me.log.all();
  EXPECT_EQ(me.partial("der(level)", "level"), 0.0) << me.log.all();
  EXPECT_EQ(me.partial("der(level)", inflow), 1.0 / area) << me.log.all();
  EXPECT_EQ(me.partial("flow", inflow), 0.0) << me.log.all();
  EXPECT_EQ(me.derivative(t, 0.0), 0.0) << me.log.all();
  // An inflow fills it again: the indicator rises through 0, once.
  ASSERT_EQ(me.set(inflow, 0.01), 0);
  events = 0;
  z = me.indicator();
  EXPECT_LT(z, 0.0);
  for (int i = 0; i < 1000; ++i) {
    h += dt * me.derivative(t, h);
    t += dt;
    me.set_state(t, h);
    if ((z > 0.0) != (me.indicator() > 0.0)) {
      ++events;
      me.event();
    }
    z = me.indicator();
  }
  EXPECT_EQ(events, 1);
  EXPECT_GT(z, 0.0);
  EXPECT_EQ(z, me.state()) << "draining again, the indicator is the level";
}

// ---- Model Exchange: the level's nominal -----------------------------------

// A variable-step importer (Bogacki-Shampine 3(2), relative tolerance 1e-4,
// the absolute tolerance that times the level's nominal, as importers set
// it) drains tanks from 1 mm to 1,000 m within 1e-3 of their start level of
// the closed form, through the empty event: the nominal is the tank's own
// scale, its start level.
struct VariableStepRun {
  double worst = 0.0;  // |level - closed form| / h0
  int events = 0;
};

VariableStepRun run_variable_step(Instance& me, const Torricelli& exact, double nominal) {
  const double rtol = 1e-4, atol = rtol * nominal;
  VariableStepRun run;
  double t = 0.0, h = me.state(), z = me.indicator();
  double dt = 1e-3 * exact.empty_time();
  const double end = 1.2 * exact.empty_time();
  double k1 = me.derivative(t, h);
  while (t < end) {
    dt = std::fmin(dt, end - t);
    const double k2 = me.derivative(t + dt / 2, h + dt / 2 * k1);
    const double k3 = me.derivative(t + 3 * dt / 4, h + 3 * dt / 4 * k2);
    const double next = h + dt * (2 * k1 + 3 * k2 + 4 * k3) / 9;
    const double k4 = me.derivative(t + dt, next);
    const double error = dt * (-5 * k1 / 72 + k2 / 12 + k3 / 9 - k4 / 8);
    const double ratio = std::fabs(error) / (atol + rtol * std::fmax(std::fabs(h), std::fabs(next)));
    if (ratio > 1.0) {
      dt *= std::fmax(0.2, 0.9 * std::cbrt(1.0 / ratio));
      me.set_state(t, h);
      continue;
    }
    t += dt;
    h = next;
    me.set_state(t, h);
    if ((z > 0.0) != (me.indicator() > 0.0)) {
      ++run.events;
      if (me.event()) h = me.state();
    }
    z = me.indicator();
    k1 = me.derivative(t, h);
    run.worst = std::fmax(run.worst, std::fabs(h - exact.level(t)) / exact.h0);
    dt *= std::fmin(5.0, 0.9 * std::cbrt(1.0 / std::fmax(ratio, 1e-12)));
  }
  return run;
}

class Nominal : public testing::TestWithParam<std::tuple<std::string, int>> {};
INSTANTIATE_TEST_SUITE_P(Fmu, Nominal, testing::Combine(testing::ValuesIn(module_names()), testing::Values(3, 2)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + version_name(std::get<1>(info.param));
                         });

TEST_P(Nominal, FitsTheTankUnderAVariableStepImporter) {
  const auto& [module, version] = GetParam();
  LoadedFmu fmu(fmu_path(module, version));
  for (const double h0 : {1e-3, 1.0, 1e3}) {
    const auto exact = torricelli(fmu, module, h0);
    Instance me(fmu, version, false);
    ASSERT_TRUE(me.made()) << me.log.all();
    ASSERT_EQ(me.set("level", h0), 0);
    ASSERT_EQ(me.initialize(0.0), 0) << me.log.all();
    me.update();
    const double nominal = me.nominal();
    EXPECT_EQ(nominal, h0);
    const auto run = run_variable_step(me, exact, nominal);
    EXPECT_LE(run.worst, 1e-3) << "h0 = " << h0;
    EXPECT_EQ(run.events, 1) << "h0 = " << h0;
  }
}

// With an inflow the scale is the steady level q²/(2·g·a²) when that is
// higher, from the start values of a Model Exchange or Co-Simulation
// instance.
TEST_P(Nominal, IsTheSteadyLevelWithInflow) {
  const auto& [module, version] = GetParam();
  LoadedFmu fmu(fmu_path(module, version));
  const auto inflow = first_inflow(fmu.description());
  const double q = 0.02;
  const double steady = torricelli(fmu, module, 1.0).steady(q);
  for (const double h0 : {0.0, 0.5 * steady, 3.0 * steady}) {
    Instance me(fmu, version, false);
    ASSERT_EQ(me.set("level", h0), 0);
    ASSERT_EQ(me.set(inflow, q), 0);
    ASSERT_EQ(me.initialize(0.0), 0) << me.log.all();
    EXPECT_NEAR(me.nominal(), std::fmax(h0, steady), 1e-12 * steady) << "h0 = " << h0;
  }
}

// vorsa fmu writes the level's nominal from its start values: the start
// level, or the steady level of the start inflows when that is higher.
TEST(FmuNominal, IsWrittenFromTheStartValues) {
  struct Case {
    const char* level0;
    const char* inflow;
    double expected;  // 0: the steady level of the inflow
  };
  const Case cases[] = {{"0.004", "0", 0.004}, {"0", "0.02", 0.0}, {"0", "0", 1.0}};
  const std::string module = vorsa::module_list::modules[0].built_path;
  for (const int version : {3, 2}) {
    LoadedFmu built(fmu_path(vorsa::module_list::modules[0].name, version));
    const auto exact = torricelli(built, vorsa::module_list::modules[0].name, 1.0);
    for (const auto& c : cases) {
      const auto out = std::filesystem::path(testing::TempDir()) / ("nominal_" + std::to_string(version) + ".fmu");
      std::vector<std::string> args = {"fmu",        module,          "--output-file",
                                       out.string(), "--fmi-version", std::to_string(version),
                                       "--level0",   c.level0,        "--inflow",
                                       c.inflow};
      for (const auto& v : built.description().variables)
        if (v.causality == "parameter")
          args.insert(args.end(), {"--param", v.name + "=" + fmt::format("{}", *v.start)});
      const auto run = vorsa::test::run_vorsa(args);
      ASSERT_EQ(run.status, 0) << vorsa::test::show(run);
      LoadedFmu fmu(out);
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(fmu.description().text.c_str()));
      const auto level =
          doc.select_node(version == 3 ? "//Float64[@name='level']" : "//ScalarVariable[@name='level']/Real");
      ASSERT_TRUE(level);
      const double expected = c.expected != 0.0 ? c.expected : exact.steady(0.02);
      EXPECT_NEAR(level.node().attribute("nominal").as_double(), expected, 1e-15 * expected)
          << "FMI " << version << ", level0 " << c.level0 << ", inflow " << c.inflow;
      std::filesystem::remove(out);
    }
  }
}

}  // namespace
}  // namespace vorsa::fmu_test
