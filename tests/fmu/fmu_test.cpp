// The FMUs the build made, run by the tests' own importer (importer.h),
// which sees only the archive: Model Exchange against Torricelli's closed
// form, Co-Simulation against vorsa simulate's rows bit for bit, the error
// paths, instances on threads, saved states, directional derivatives, and
// what the archive's binaries need.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "elf_facts.h"
#include "importer.h"
#include "module_expectations.h"
#include "run_vorsa.h"
#include "vorsa_fmu_list.h"
#include "vorsa_module_list.h"

namespace vorsa::fmu_test {
namespace {

namespace fs = std::filesystem;

std::string fmu_of(const std::string& module, int version) {
  for (const auto& e : vorsa::fmu_list::fmus)
    if (module == e.module && version == e.version) return e.path;
  ADD_FAILURE() << "no FMU of " << module << " for FMI " << version;
  return {};
}

std::string module_file(const std::string& module) {
  for (const auto& e : vorsa::module_list::modules)
    if (module == e.name) return e.built_path;
  return {};
}

// The physical start values the build gave the module's FMUs.
std::string start_values_file(const std::string& module) {
  for (const auto& e : vorsa::fmu_list::fmus)
    if (module == e.module) return e.params;
  ADD_FAILURE() << "no FMU of " << module;
  return {};
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A double as vorsa reads it back exactly.
std::string fmt_double(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

// Names of the opening area, tank area and g of a module, for the closed
// form: from its row of the table of what each module must be.
struct Physics {
  std::string opening, tank, gravity;
};
Physics physics_of(const std::string& module) {
  const auto* row = vorsa::expected::find(module);
  if (row == nullptr) {
    ADD_FAILURE() << module << " is built but has no row in module_expectations.h";
    return {};
  }
  auto name = [row](int position) { return std::string(row->parameters[static_cast<std::size_t>(position)]); };
  return {name(row->opening_area), name(row->tank_area), name(row->gravity)};
}

std::vector<std::string> modules() {
  std::vector<std::string> names;
  for (const auto& e : vorsa::module_list::modules) names.push_back(e.name);
  return names;
}

std::vector<std::string> inflow_names(const ModelDescription& d) {
  std::vector<std::string> names;
  for (const auto& v : d.variables)
    if (v.causality == "input") names.push_back(v.name);
  return names;
}

// ---- an FMI 3.0 instance ---------------------------------------------------

struct Instance3 {
  const LoadedFmu& fmu;
  Log log;
  fmi3Instance instance = nullptr;

  Instance3(const LoadedFmu& f, bool co_simulation, const char* token = nullptr, bool logging_on = true,
            const char* resources = nullptr)
      : fmu(f) {
    const auto& api = fmu.fmi3();
    const char* t = token ? token : fmu.description().token.c_str();
    instance = co_simulation ? api.fmi3InstantiateCoSimulation("tank", t, resources, false, logging_on, false, false,
                                                               nullptr, 0, &log, log3, nullptr)
                             : api.fmi3InstantiateModelExchange("tank", t, resources, false, logging_on, &log, log3);
  }
  ~Instance3() {
    if (instance) fmu.fmi3().fmi3FreeInstance(instance);
  }
  fmi3Status set(const std::string& name, double value) {
    const fmi3ValueReference vr = fmu.reference(name);
    return fmu.fmi3().fmi3SetFloat64(instance, &vr, 1, &value, 1);
  }
  double get(const std::string& name) {
    const fmi3ValueReference vr = fmu.reference(name);
    double value = std::nan("");
    EXPECT_EQ(fmu.fmi3().fmi3GetFloat64(instance, &vr, 1, &value, 1), fmi3OK) << name << "\n" << log.all();
    return value;
  }
  fmi3Status initialize(double stop_time = 0.0) {
    const auto& api = fmu.fmi3();
    if (auto s = api.fmi3EnterInitializationMode(instance, false, 0.0, 0.0, stop_time > 0.0, stop_time); s != fmi3OK)
      return s;
    return api.fmi3ExitInitializationMode(instance);
  }
};

// An FMI 2.0 instance with the tests' logger.
struct Instance2 {
  const LoadedFmu& fmu;
  Log log;
  fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
  fmi2Component c = nullptr;

  Instance2(const LoadedFmu& f, fmi2Type type, bool logging_on = true, const char* resources = "") : fmu(f) {
    c = fmu.fmi2().fmi2Instantiate("tank", type, fmu.description().token.c_str(), resources, &callbacks, fmi2False,
                                   logging_on ? fmi2True : fmi2False);
  }
  ~Instance2() {
    if (c) fmu.fmi2().fmi2FreeInstance(c);
  }
  fmi2Status set(const std::string& name, double value) {
    const fmi2ValueReference vr = fmu.reference(name);
    return fmu.fmi2().fmi2SetReal(c, &vr, 1, &value);
  }
};

// A Model Exchange run: the level and flow after each step, and how many
// events the importer handled.
struct MeRun {
  std::vector<double> times, levels, flows;
  int events = 0;
};

// What the integrator below calls, for either version.
struct MeCalls {
  std::function<void()> start;                       // event mode to continuous-time mode
  std::function<double(double, double)> derivative;  // at (time, level)
  std::function<double()> state, indicator, level, flow;
  std::function<void(double, double)> set;  // time and level
  std::function<bool()> completed;          // true: enter event mode
  std::function<bool()> event;              // the event iteration; true: the state changed
};

MeCalls me_calls(Instance3& m) {
  const auto& api = m.fmu.fmi3();
  auto* i = m.instance;
  auto update = [&api, i] {
    fmi3Boolean need = false, terminate = false, nominals = false, values = false, next_defined = false;
    double next_time = 0.0;
    EXPECT_EQ(api.fmi3UpdateDiscreteStates(i, &need, &terminate, &nominals, &values, &next_defined, &next_time),
              fmi3OK);
    EXPECT_EQ(api.fmi3EnterContinuousTimeMode(i), fmi3OK);
    return values;
  };
  auto scalar = [&api, i](fmi3Status (*get)(fmi3Instance, fmi3Float64[], size_t)) {
    double x = std::nan("");
    EXPECT_EQ(get(i, &x, 1), fmi3OK);
    return x;
  };
  return {[update] { update(); },
          [&m, &api, i](double t, double h) {
            double d = std::nan("");
            EXPECT_EQ(api.fmi3SetTime(i, t), fmi3OK);
            EXPECT_EQ(api.fmi3SetContinuousStates(i, &h, 1), fmi3OK);
            EXPECT_EQ(api.fmi3GetContinuousStateDerivatives(i, &d, 1), fmi3OK) << m.log.all();
            return d;
          },
          [scalar, &api] { return scalar(api.fmi3GetContinuousStates); },
          [scalar, &api] { return scalar(api.fmi3GetEventIndicators); },
          [&m] { return m.get("level"); },
          [&m] { return m.get("flow"); },
          [&api, i](double t, double h) {
            api.fmi3SetTime(i, t);
            api.fmi3SetContinuousStates(i, &h, 1);
          },
          [&api, i] {
            fmi3Boolean enter = false, stop = false;
            EXPECT_EQ(api.fmi3CompletedIntegratorStep(i, true, &enter, &stop), fmi3OK);
            return enter;
          },
          [&api, i, update] {
            EXPECT_EQ(api.fmi3EnterEventMode(i), fmi3OK);
            return update();
          }};
}

MeCalls me_calls(Instance2& m) {
  const auto& api = m.fmu.fmi2();
  auto* c = m.c;
  auto update = [&api, c] {
    fmi2EventInfo info{};
    EXPECT_EQ(api.fmi2NewDiscreteStates(c, &info), fmi2OK);
    EXPECT_EQ(api.fmi2EnterContinuousTimeMode(c), fmi2OK);
    return info.valuesOfContinuousStatesChanged != fmi2False;
  };
  auto real = [&m, &api, c](const char* name) {
    const fmi2ValueReference vr = m.fmu.reference(name);
    double x = std::nan("");
    EXPECT_EQ(api.fmi2GetReal(c, &vr, 1, &x), fmi2OK);
    return x;
  };
  return {[update] { update(); },
          [&m, &api, c](double t, double h) {
            double d = std::nan("");
            EXPECT_EQ(api.fmi2SetTime(c, t), fmi2OK);
            EXPECT_EQ(api.fmi2SetContinuousStates(c, &h, 1), fmi2OK);
            EXPECT_EQ(api.fmi2GetDerivatives(c, &d, 1), fmi2OK) << m.log.all();
            return d;
          },
          [&api, c] {
            double x = std::nan("");
            EXPECT_EQ(api.fmi2GetContinuousStates(c, &x, 1), fmi2OK);
            return x;
          },
          [&api, c] {
            double x = std::nan("");
            EXPECT_EQ(api.fmi2GetEventIndicators(c, &x, 1), fmi2OK);
            return x;
          },
          [real] { return real("level"); },
          [real] { return real("flow"); },
          [&api, c](double t, double h) {
            api.fmi2SetTime(c, t);
            api.fmi2SetContinuousStates(c, &h, 1);
          },
          [&api, c] {
            fmi2Boolean enter = fmi2False, stop = fmi2False;
            EXPECT_EQ(api.fmi2CompletedIntegratorStep(c, fmi2True, &enter, &stop), fmi2OK);
            return enter != fmi2False;
          },
          [&api, c, update] {
            EXPECT_EQ(api.fmi2EnterEventMode(c), fmi2OK);
            return update();
          }};
}

// Model Exchange with classical Runge-Kutta at a fixed step from event mode
// after initialization, the event indicator watched after every step: where
// it changes sign the importer enters event mode and lets the FMU update its
// state.
MeRun run_model_exchange(const MeCalls& me, double stop, double dt) {
  MeRun run;
  me.start();
  double t = 0.0, h = me.state(), z = me.indicator();
  const long steps = std::lround(stop / dt);
  for (long i = 1; i <= steps; ++i) {
    const double k1 = me.derivative(t, h), k2 = me.derivative(t + dt / 2, h + dt / 2 * k1),
                 k3 = me.derivative(t + dt / 2, h + dt / 2 * k2), k4 = me.derivative(t + dt, h + dt * k3);
    h = h + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    t = static_cast<double>(i) * dt;
    me.set(t, h);
    double z_now = me.indicator();
    if (me.completed() || (z > 0.0) != (z_now > 0.0)) {
      ++run.events;
      if (me.event()) h = me.state();
      z_now = me.indicator();
    }
    z = z_now;
    run.times.push_back(t);
    run.levels.push_back(me.level());
    run.flows.push_back(me.flow());
  }
  return run;
}

MeRun run_model_exchange(Instance3& m, double stop, double dt) { return run_model_exchange(me_calls(m), stop, dt); }

// Draining without inflow: h(t) = (sqrt(h0) - (a/S)·sqrt(g/2)·t)² until the
// tank is empty, then 0, with no outflow and no NaN on the way; in either
// version.
class ModelExchange : public testing::TestWithParam<std::tuple<std::string, int>> {};
INSTANTIATE_TEST_SUITE_P(Fmu, ModelExchange, testing::Combine(testing::ValuesIn(modules()), testing::Values(3, 2)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_fmi" + std::to_string(std::get<1>(info.param));
                         });

TEST_P(ModelExchange, DrainsAsTorricelliSays) {
  const auto& [module, version] = GetParam();
  LoadedFmu fmu(fmu_of(module, version));
  const double h0 = 2.0;
  const auto p = physics_of(module);
  const auto& d = fmu.description();
  const double a = *d.variable(p.opening).start, S = *d.variable(p.tank).start, g = *d.variable(p.gravity).start;
  const double k = a / S * std::sqrt(g / 2.0);
  const double empty_time = std::sqrt(h0) / k;
  MeRun run;
  if (version == 3) {
    Instance3 m(fmu, false);
    ASSERT_NE(m.instance, nullptr) << m.log.all();
    ASSERT_EQ(m.set("level", h0), fmi3OK);
    ASSERT_EQ(m.initialize(), fmi3OK) << m.log.all();
    run = run_model_exchange(me_calls(m), empty_time + 10.0, 0.01);
  } else {
    Instance2 m(fmu, fmi2ModelExchange);
    ASSERT_NE(m.c, nullptr) << m.log.all();
    ASSERT_EQ(m.set("level", h0), fmi2OK);
    ASSERT_EQ(fmu.fmi2().fmi2EnterInitializationMode(m.c), fmi2OK);
    ASSERT_EQ(fmu.fmi2().fmi2ExitInitializationMode(m.c), fmi2OK) << m.log.all();
    run = run_model_exchange(me_calls(m), empty_time + 10.0, 0.01);
  }
  EXPECT_EQ(run.events, 1) << "the tank runs empty once";
  for (std::size_t i = 0; i < run.times.size(); ++i) {
    const double t = run.times[i];
    ASSERT_FALSE(std::isnan(run.levels[i]) || std::isnan(run.flows[i])) << "at t = " << t;
    ASSERT_GE(run.levels[i], -1e-6) << "at t = " << t;
    if (t < empty_time - 1.0) {
      const double expected = std::pow(std::sqrt(h0) - k * t, 2.0);
      EXPECT_NEAR(run.levels[i], expected, 1e-7 * h0) << "at t = " << t;
    }
    if (t > empty_time + 1.0) {
      EXPECT_EQ(run.levels[i], 0.0) << "at t = " << t;
      EXPECT_EQ(run.flows[i], 0.0) << "at t = " << t;
    }
  }
}

class EachModule : public testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Fmu, EachModule, testing::ValuesIn(modules()), [](const auto& info) { return info.param; });

// An empty tank with a constant inflow q fills to the level where the
// outflow equals it: q²/(2·g·a²).
TEST_P(EachModule, ModelExchangeFillsToTheSteadyLevel) {
  LoadedFmu fmu(fmu_of(GetParam(), 3));
  Instance3 m(fmu, false);
  ASSERT_NE(m.instance, nullptr) << m.log.all();
  const double q = 0.02;
  const auto inflows = inflow_names(fmu.description());
  ASSERT_FALSE(inflows.empty());
  ASSERT_EQ(m.set("level", 0.0), fmi3OK);
  ASSERT_EQ(m.set(inflows[0], q), fmi3OK);
  ASSERT_EQ(m.initialize(), fmi3OK) << m.log.all();
  const auto p = physics_of(GetParam());
  const double a = m.get(p.opening), g = m.get(p.gravity);
  const auto run = run_model_exchange(m, 400.0, 0.02);
  const double steady = q * q / (2.0 * g * a * a);
  EXPECT_NEAR(run.levels.back(), steady, 1e-6 * steady);
  EXPECT_NEAR(run.flows.back(), q, 1e-6 * q);
  EXPECT_LE(run.events, 1) << "at most the indicator leaving 0 as the tank starts to fill";
}

// As shipped, with nothing set, an FMU of either version is a tank that
// drains: a positive level, a positive opening area, tank area and g, and a
// level that falls over the first seconds without running empty.
TEST_P(EachModule, DrainsFromItsStartValues) {
  for (int version : {3, 2}) {
    SCOPED_TRACE("FMI " + std::to_string(version));
    LoadedFmu fmu(fmu_of(GetParam(), version));
    const auto& d = fmu.description();
    const auto p = physics_of(GetParam());
    for (const auto& name : {std::string("level"), p.opening, p.tank, p.gravity}) {
      ASSERT_TRUE(d.variable(name).start) << name << " has no start value";
      EXPECT_GT(*d.variable(name).start, 0.0) << name;
    }
    const double h0 = *d.variable("level").start;
    double level = std::nan(""), flow = std::nan("");
    Log log;
    if (version == 3) {
      Instance3 cs(fmu, true);
      ASSERT_NE(cs.instance, nullptr) << cs.log.all();
      ASSERT_EQ(cs.initialize(10.0), fmi3OK) << cs.log.all();
      fmi3Boolean e = false, term = false, early = false;
      double last = 0.0;
      ASSERT_EQ(fmu.fmi3().fmi3DoStep(cs.instance, 0.0, 10.0, true, &e, &term, &early, &last), fmi3OK) << cs.log.all();
      level = cs.get("level");
      flow = cs.get("flow");
    } else {
      fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
      const auto& api = fmu.fmi2();
      auto* c = api.fmi2Instantiate("cs", fmi2CoSimulation, d.token.c_str(), "", &callbacks, fmi2False, fmi2True);
      ASSERT_NE(c, nullptr) << log.all();
      EXPECT_EQ(api.fmi2SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2True, 10.0), fmi2OK);
      EXPECT_EQ(api.fmi2EnterInitializationMode(c), fmi2OK);
      EXPECT_EQ(api.fmi2ExitInitializationMode(c), fmi2OK) << log.all();
      EXPECT_EQ(api.fmi2DoStep(c, 0.0, 10.0, fmi2True), fmi2OK) << log.all();
      double values[2];
      const fmi2ValueReference refs[2] = {fmu.reference("level"), fmu.reference("flow")};
      EXPECT_EQ(api.fmi2GetReal(c, refs, 2, values), fmi2OK);
      level = values[0];
      flow = values[1];
      api.fmi2FreeInstance(c);
    }
    EXPECT_GT(level, 0.0);
    EXPECT_LT(level, h0);
    EXPECT_GT(flow, 0.0);
  }
}

// ---- Co-Simulation against vorsa simulate ----------------------------------

struct Row {
  double time, level, flow;
};

std::vector<Row> simulate_rows(const std::string& module, double level0, const std::vector<double>& inflows,
                               double stop, double interval) {
  std::vector<std::string> args = {"simulate",          module_file(module),
                                   "--params",          start_values_file(module),
                                   "--level0",          fmt_double(level0),
                                   "--stop-time",       fmt_double(stop),
                                   "--output-interval", fmt_double(interval),
                                   "--output-file",     "-"};
  for (double q : inflows) args.insert(args.end(), {"--inflow", fmt_double(q)});
  const auto run = vorsa::test::run_vorsa(args);
  EXPECT_EQ(run.status, 0) << vorsa::test::show(run);
  std::vector<Row> rows;
  std::istringstream in(run.out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    Row r{};
    char* end = nullptr;
    r.time = std::strtod(line.c_str(), &end);
    r.level = std::strtod(end + 1, &end);
    r.flow = std::strtod(end + 1, &end);
    rows.push_back(r);
  }
  return rows;
}

struct CsCase {
  const char* name;
  double level0;
  double inflow;  // into the first inlet
  double stop, step;
};

const CsCase cs_cases[] = {
    {"drain_to_empty", 2.0, 0.0, 100.0, 1.0},
    {"drain_partly", 1.5, 0.0, 20.0, 0.25},
    {"fill_from_empty", 0.0, 0.02, 50.0, 0.5},
    {"inflow_below_outflow", 1.0, 0.01, 30.0, 1.0},
    // More communication points than any run of the FMU once had.
    {"many_steps", 2.0, 0.0, 12.0, 1e-4},
};

class CoSimulation : public testing::TestWithParam<std::tuple<std::string, int, CsCase>> {};
INSTANTIATE_TEST_SUITE_P(Fmu, CoSimulation,
                         testing::Combine(testing::ValuesIn(modules()), testing::Values(3, 2),
                                          testing::ValuesIn(cs_cases)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_fmi" + std::to_string(std::get<1>(info.param)) + "_" +
                                  std::get<2>(info.param).name;
                         });

// The values at the communication points, FMI 3.0 or 2.0: level and flow
// after each step.
std::vector<Row> co_simulate(const LoadedFmu& fmu, int version, const CsCase& c, Log& log) {
  std::vector<Row> rows;
  const auto inflows = inflow_names(fmu.description());
  const fmi3ValueReference level = fmu.reference("level"), flow = fmu.reference("flow"), in = fmu.reference(inflows[0]);
  const long steps = std::lround(c.stop / c.step);
  if (version == 3) {
    const auto& api = fmu.fmi3();
    auto* i = api.fmi3InstantiateCoSimulation("cs", fmu.description().token.c_str(), nullptr, false, true, false, false,
                                              nullptr, 0, &log, log3, nullptr);
    EXPECT_NE(i, nullptr) << log.all();
    if (!i) return rows;
    EXPECT_EQ(api.fmi3SetFloat64(i, &level, 1, &c.level0, 1), fmi3OK);
    EXPECT_EQ(api.fmi3SetFloat64(i, &in, 1, &c.inflow, 1), fmi3OK);
    EXPECT_EQ(api.fmi3EnterInitializationMode(i, false, 0.0, 0.0, true, c.stop), fmi3OK);
    EXPECT_EQ(api.fmi3ExitInitializationMode(i), fmi3OK) << log.all();
    double t = 0.0;
    for (long k = 1; k <= steps; ++k) {
      fmi3Boolean event = false, terminate = false, early = false;
      double last = 0.0;
      EXPECT_EQ(api.fmi3DoStep(i, t, c.step, true, &event, &terminate, &early, &last), fmi3OK) << log.all();
      t = last;
      double values[2];
      const fmi3ValueReference refs[2] = {level, flow};
      EXPECT_EQ(api.fmi3GetFloat64(i, refs, 2, values, 2), fmi3OK);
      rows.push_back({t, values[0], values[1]});
    }
    api.fmi3FreeInstance(i);
  } else {
    const auto& api = fmu.fmi2();
    fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
    auto* i = api.fmi2Instantiate("cs", fmi2CoSimulation, fmu.description().token.c_str(), "", &callbacks, fmi2False,
                                  fmi2True);
    EXPECT_NE(i, nullptr) << log.all();
    if (!i) return rows;
    EXPECT_EQ(api.fmi2SetReal(i, &level, 1, &c.level0), fmi2OK);
    EXPECT_EQ(api.fmi2SetReal(i, &in, 1, &c.inflow), fmi2OK);
    EXPECT_EQ(api.fmi2SetupExperiment(i, fmi2False, 0.0, 0.0, fmi2True, c.stop), fmi2OK);
    EXPECT_EQ(api.fmi2EnterInitializationMode(i), fmi2OK);
    EXPECT_EQ(api.fmi2ExitInitializationMode(i), fmi2OK) << log.all();
    double t = 0.0;
    for (long k = 1; k <= steps; ++k) {
      EXPECT_EQ(api.fmi2DoStep(i, t, c.step, fmi2True), fmi2OK) << log.all();
      t += c.step;
      double values[2];
      const fmi2ValueReference refs[2] = {level, flow};
      EXPECT_EQ(api.fmi2GetReal(i, refs, 2, values), fmi2OK);
      rows.push_back({t, values[0], values[1]});
    }
    api.fmi2FreeInstance(i);
  }
  return rows;
}

// With constant inputs the communication points are vorsa simulate's rows at
// the same interval, to the bit; past the row where the tank ran empty the
// tank stays empty.
TEST_P(CoSimulation, EqualsVorsaSimulateBitForBit) {
  const auto& [module, version, c] = GetParam();
  LoadedFmu fmu(fmu_of(module, version));
  Log log;
  const auto got = co_simulate(fmu, version, c, log);
  const auto expected = simulate_rows(module, c.level0, {c.inflow}, c.stop, c.step);
  ASSERT_FALSE(expected.empty());
  std::size_t compared = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_FALSE(std::isnan(got[k].level) || std::isnan(got[k].flow)) << "step " << k + 1;
    // The importer's time is a sum of steps, the rows' a product: they part
    // by rounding over many steps.
    if (k + 1 < expected.size() && expected.size() > 1 &&
        std::fabs(expected[k + 1].time - got[k].time) <= 1e-6 * c.step) {
      EXPECT_EQ(bits(got[k].level), bits(expected[k + 1].level)) << "level at t = " << got[k].time;
      EXPECT_EQ(bits(got[k].flow), bits(expected[k + 1].flow)) << "flow at t = " << got[k].time;
      ++compared;
    } else {
      // vorsa simulate stopped where the tank ran empty: so is the FMU.
      EXPECT_LT(expected.back().time, got[k].time);
      EXPECT_EQ(got[k].level, 0.0);
      EXPECT_EQ(got[k].flow, 0.0);
    }
  }
  EXPECT_GT(compared, 0u);
}

// A change of input at a communication point starts a new run there; the
// level carries on from where it was.
TEST_P(EachModule, CoSimulationRestartsWhenTheInflowChanges) {
  LoadedFmu fmu(fmu_of(GetParam(), 3));
  Instance3 cs(fmu, true);
  ASSERT_NE(cs.instance, nullptr) << cs.log.all();
  const auto& api = fmu.fmi3();
  const auto inflow = inflow_names(fmu.description())[0];
  ASSERT_EQ(cs.set("level", 1.0), fmi3OK);
  ASSERT_EQ(cs.initialize(100.0), fmi3OK) << cs.log.all();
  double t = 0.0;
  auto step = [&] {
    fmi3Boolean e = false, term = false, early = false;
    double last = 0.0;
    EXPECT_EQ(api.fmi3DoStep(cs.instance, t, 1.0, true, &e, &term, &early, &last), fmi3OK) << cs.log.all();
    t = last;
  };
  for (int k = 0; k < 5; ++k) step();
  const double falling = cs.get("level");
  EXPECT_LT(falling, 1.0);
  ASSERT_EQ(cs.set(inflow, 0.1), fmi3OK);  // far more than flows out
  for (int k = 0; k < 5; ++k) step();
  EXPECT_GT(cs.get("level"), falling);
}

// Without a stop time the runs are made in pieces ahead of the steps; the
// level goes on rising smoothly across the pieces' ends towards the steady
// level q²/(2·g·a²).
TEST(FmuCoSimulation, WithoutStopTimeRunsInPieces) {
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  Instance3 cs(fmu, true);
  ASSERT_NE(cs.instance, nullptr) << cs.log.all();
  const auto& api = fmu.fmi3();
  const double q = 0.02;
  ASSERT_EQ(cs.set("level", 0.0), fmi3OK);
  ASSERT_EQ(cs.set("inflow", q), fmi3OK);
  ASSERT_EQ(cs.initialize(), fmi3OK) << cs.log.all();
  const auto& d = fmu.description();
  const double a = *d.variable("Sodtok").start, g = *d.variable("g").start;
  const double steady = q * q / (2.0 * g * a * a);
  double t = 0.0, last = 0.0;
  for (int k = 1; k <= 2500; ++k) {
    fmi3Boolean e = false, term = false, early = false;
    ASSERT_EQ(api.fmi3DoStep(cs.instance, t, 0.1, true, &e, &term, &early, &t), fmi3OK) << cs.log.all();
    const double level = cs.get("level");
    ASSERT_TRUE(level >= last && level < steady) << "step " << k << ": " << level << " after " << last;
    last = level;
  }
  EXPECT_NEAR(last, steady, 1e-5 * steady);  // 250 s: about twelve time constants
}

// ---- errors: refused, reported, never a crash ------------------------------

struct ErrorCase {
  const char* name;
  // Does the wrong thing to an instantiated ME or CS instance and returns
  // its status.
  std::function<fmi3Status(Instance3&)> act;
  const char* message;  // a part of what the logger must carry
  bool co_simulation = false;
};

const ErrorCase error_cases[] = {
    {"unknown_value_reference",
     [](Instance3& i) {
       const fmi3ValueReference vr = 999;
       double v = 0;
       return i.fmu.fmi3().fmi3GetFloat64(i.instance, &vr, 1, &v, 1);
     },
     "value reference 999"},
    {"set_unknown_value_reference",
     [](Instance3& i) {
       const fmi3ValueReference vr = 12345;
       const double v = 1;
       return i.fmu.fmi3().fmi3SetFloat64(i.instance, &vr, 1, &v, 1);
     },
     "value reference 12345"},
    {"nan_inflow", [](Instance3& i) { return i.set(inflow_names(i.fmu.description())[0], std::nan("")); }, "finite"},
    {"negative_level", [](Instance3& i) { return i.set("level", -1.0); }, "zero or positive"},
    {"set_flow", [](Instance3& i) { return i.set("flow", 1.0); }, "cannot be set"},
    {"null_values",
     [](Instance3& i) {
       const fmi3ValueReference vr = i.fmu.reference("level");
       return i.fmu.fmi3().fmi3GetFloat64(i.instance, &vr, 1, nullptr, 1);
     },
     "null"},
    {"too_few_values",
     [](Instance3& i) {
       const fmi3ValueReference vr[2] = {i.fmu.reference("level"), i.fmu.reference("flow")};
       double v[2];
       return i.fmu.fmi3().fmi3GetFloat64(i.instance, vr, 2, v, 1);
     },
     "room for 1"},
    {"flow_before_initialization",
     [](Instance3& i) {
       const fmi3ValueReference vr = i.fmu.reference("flow");
       double v = 0;
       return i.fmu.fmi3().fmi3GetFloat64(i.instance, &vr, 1, &v, 1);
     },
     "before initialization"},
    {"continuous_time_before_initialization",
     [](Instance3& i) { return i.fmu.fmi3().fmi3EnterContinuousTimeMode(i.instance); }, "may not be called"},
    {"step_before_initialization",
     [](Instance3& i) {
       fmi3Boolean e, t, r;
       double last;
       return i.fmu.fmi3().fmi3DoStep(i.instance, 0.0, 1.0, true, &e, &t, &r, &last);
     },
     "may not be called", true},
    {"step_from_the_wrong_time",
     [](Instance3& i) {
       if (i.initialize(10.0) != fmi3OK) return fmi3Fatal;
       fmi3Boolean e, t, r;
       double last;
       return i.fmu.fmi3().fmi3DoStep(i.instance, 3.0, 1.0, true, &e, &t, &r, &last);
     },
     "the FMU is at t = 0", true},
    {"nan_step",
     [](Instance3& i) {
       if (i.initialize(10.0) != fmi3OK) return fmi3Fatal;
       fmi3Boolean e, t, r;
       double last;
       return i.fmu.fmi3().fmi3DoStep(i.instance, 0.0, std::nan(""), true, &e, &t, &r, &last);
     },
     "step size", true},
    {"nan_state",
     [](Instance3& i) {
       if (i.initialize() != fmi3OK) return fmi3Fatal;
       fmi3Boolean a, b, c, d, e;
       double f;
       i.fmu.fmi3().fmi3UpdateDiscreteStates(i.instance, &a, &b, &c, &d, &e, &f);
       i.fmu.fmi3().fmi3EnterContinuousTimeMode(i.instance);
       const double x = std::nan("");
       return i.fmu.fmi3().fmi3SetContinuousStates(i.instance, &x, 1);
     },
     "not finite"},
    {"two_states",
     [](Instance3& i) {
       if (i.initialize() != fmi3OK) return fmi3Fatal;
       double x[2];
       return i.fmu.fmi3().fmi3GetContinuousStateDerivatives(i.instance, x, 2);
     },
     "1 continuous state"},
    {"parameter_in_continuous_time_mode",
     [](Instance3& i) {
       if (i.initialize() != fmi3OK) return fmi3Fatal;
       fmi3Boolean a, b, c, d, e;
       double f;
       i.fmu.fmi3().fmi3UpdateDiscreteStates(i.instance, &a, &b, &c, &d, &e, &f);
       i.fmu.fmi3().fmi3EnterContinuousTimeMode(i.instance);
       return i.set("g", 1.0);
     },
     "g is tunable in event mode or between steps, not in continuous-time mode"},
    {"tuned_to_what_initialization_refuses",
     [](Instance3& i) {
       if (i.initialize() != fmi3OK) return fmi3Fatal;
       return i.set("g", -9.81);
     },
     "parameter g is -9.81"},
    {"zero_opening_fails_the_assertion",
     [](Instance3& i) {
       i.set(physics_of(i.fmu.description().identifier + "_module").opening, 0.0);
       return i.initialize();
     },
     "Input must be non zero [equation_language:matrix:NonZeroInputRequired]: the parameter Sodtok = 0 makes it fail"},
    {"negative_g_has_no_meaning",
     [](Instance3& i) {
       i.set("g", -9.81);
       return i.initialize();
     },
     "parameter g is -9.81"},
    {"garbage_state",
     [](Instance3& i) {
       const fmi3Byte bytes[16] = {1, 2, 3};
       fmi3FMUState s = nullptr;
       return i.fmu.fmi3().fmi3DeserializeFMUState(i.instance, bytes, sizeof bytes, &s);
     },
     "not a serialised state"},
    {"null_state", [](Instance3& i) { return i.fmu.fmi3().fmi3SetFMUState(i.instance, nullptr); }, "null"},
    {"a_type_it_has_none_of",
     [](Instance3& i) {
       const fmi3ValueReference vr = i.fmu.reference("level");
       std::int32_t v = 0;
       return i.fmu.fmi3().fmi3GetInt32(i.instance, &vr, 1, &v, 1);
     },
     "no Int32 variable has value reference 1"},
    {"clocks",
     [](Instance3& i) {
       const fmi3ValueReference vr = 0;
       double v = 0;
       fmi3IntervalQualifier q;
       return i.fmu.fmi3().fmi3GetIntervalDecimal(i.instance, &vr, 1, &v, &q);
     },
     "has no clocks"},
    {"unknown_log_category",
     [](Instance3& i) {
       const fmi3String c = "logEverything";
       return i.fmu.fmi3().fmi3SetDebugLogging(i.instance, true, 1, &c);
     },
     "logEverything"},
};

class Errors : public testing::TestWithParam<ErrorCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, Errors, testing::ValuesIn(error_cases), [](const auto& info) { return info.param.name; });

TEST_P(Errors, AreRefusedAndReported) {
  const auto& c = GetParam();
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  Instance3 i(fmu, c.co_simulation);
  ASSERT_NE(i.instance, nullptr) << i.log.all();
  EXPECT_EQ(c.act(i), fmi3Error) << i.log.all();
  EXPECT_NE(i.log.all().find(c.message), std::string::npos) << i.log.all();
}

// A contained FMU refuses the same, with the same status and the same log,
// message for message.
TEST_P(Errors, AreRefusedAndReportedByAContainedFmuAlike) {
  const auto& c = GetParam();
  const auto* contained =
      std::find_if(std::begin(vorsa::fmu_list::contained_fmus), std::end(vorsa::fmu_list::contained_fmus),
                   [](const auto& e) { return std::string(e.module) == "dolvy_module" && e.version == 3; });
  ASSERT_NE(contained, std::end(vorsa::fmu_list::contained_fmus));
  LoadedFmu here(fmu_of("dolvy_module", 3)), there(contained->path);
  Instance3 a(here, c.co_simulation), b(there, c.co_simulation);
  ASSERT_NE(b.instance, nullptr) << b.log.all();
  EXPECT_EQ(c.act(b), c.act(a)) << b.log.all();
  EXPECT_EQ(b.log.all(), a.log.all());
}

// The module's assertion names its location through the logger.
TEST(FmuErrors, AssertionCarriesTheModulesLocation) {
  LoadedFmu fmu(fmu_of("dolvy_module", 2));
  Instance2 me(fmu, fmi2ModelExchange);
  ASSERT_NE(me.c, nullptr) << me.log.all();
  ASSERT_EQ(me.set("Sodtok", 0.0), fmi2OK);
  EXPECT_EQ(fmu.fmi2().fmi2EnterInitializationMode(me.c), fmi2OK);
  EXPECT_EQ(fmu.fmi2().fmi2ExitInitializationMode(me.c), fmi2Error);
  EXPECT_NE(me.log.all().find("Vorsa.dolvy:36:15-36:27: Input must be non zero "
                              "[equation_language:matrix:NonZeroInputRequired]: the parameter Sodtok = 0 makes it "
                              "fail (it holds once it is not 0)"),
            std::string::npos)
      << me.log.all();
}

TEST(FmuErrors, WrongTokenIsRefused) {
  for (int version : {3, 2}) {
    LoadedFmu fmu(fmu_of("dolvy_module", version));
    Log log;
    if (version == 3) {
      auto* i = fmu.fmi3().fmi3InstantiateModelExchange("me", "{00000000-0000-0000-0000-000000000000}", nullptr, false,
                                                        true, &log, log3);
      EXPECT_EQ(i, nullptr);
      auto* n = fmu.fmi3().fmi3InstantiateModelExchange("me", nullptr, nullptr, false, true, &log, log3);
      EXPECT_EQ(n, nullptr);
    } else {
      fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
      EXPECT_EQ(fmu.fmi2().fmi2Instantiate("cs", fmi2CoSimulation, "{another}", "", &callbacks, fmi2False, fmi2True),
                nullptr);
    }
    EXPECT_NE(log.all().find("made for another build"), std::string::npos) << log.all();
  }
}

// The module the archive carries is the one the token was made from: a
// changed byte and the FMU refuses to run.
TEST(FmuErrors, ChangedModuleIsRefused) {
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  const auto module = fmu.binary().parent_path() / (fmu.description().identifier + "_module.so");
  ASSERT_TRUE(fs::exists(module));
  { std::ofstream(module, std::ios::app | std::ios::binary) << '\0'; }
  Log log;
  EXPECT_EQ(fmu.fmi3().fmi3InstantiateCoSimulation("cs", fmu.description().token.c_str(), nullptr, false, true, false,
                                                   false, nullptr, 0, &log, log3, nullptr),
            nullptr);
  EXPECT_NE(log.all().find("has changed since the FMU was made"), std::string::npos) << log.all();
}

// A null instance is refused without a crash.
TEST(FmuErrors, NullInstance) {
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  double v = 0;
  const fmi3ValueReference vr = 1;
  EXPECT_EQ(fmu.fmi3().fmi3GetFloat64(nullptr, &vr, 1, &v, 1), fmi3Error);
  EXPECT_EQ(fmu.fmi3().fmi3EnterInitializationMode(nullptr, false, 0, 0, false, 0), fmi3Error);
  fmu.fmi3().fmi3FreeInstance(nullptr);
}

// ---- instances on threads --------------------------------------------------

TEST(FmuThreads, InstancesOnTwoThreadsGiveWhatOneGivesAlone) {
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  const CsCase a{"a", 2.0, 0.0, 60.0, 0.5}, b{"b", 0.5, 0.03, 60.0, 0.25};
  Log la, lb;
  const auto alone_a = co_simulate(fmu, 3, a, la), alone_b = co_simulate(fmu, 3, b, lb);
  std::vector<Row> together_a, together_b;
  Log ta, tb;
  std::thread first([&] { together_a = co_simulate(fmu, 3, a, ta); });
  std::thread second([&] { together_b = co_simulate(fmu, 3, b, tb); });
  first.join();
  second.join();
  ASSERT_EQ(together_a.size(), alone_a.size());
  ASSERT_EQ(together_b.size(), alone_b.size());
  for (std::size_t k = 0; k < alone_a.size(); ++k) EXPECT_EQ(bits(together_a[k].level), bits(alone_a[k].level));
  for (std::size_t k = 0; k < alone_b.size(); ++k) EXPECT_EQ(bits(together_b[k].level), bits(alone_b[k].level));
}

// Every FMU the build made (each module, FMI 3.0 and 2.0) in one process,
// instantiated, initialised and stepped on eight threads at once: they bind
// one stand-in host, and each still gives the bits it gives alone.
TEST(FmuThreads, FmusOfEveryModuleAndVersionAtOnceGiveWhatEachGivesAlone) {
  std::vector<std::unique_ptr<LoadedFmu>> fmus;
  std::vector<int> versions;
  for (const auto& e : vorsa::fmu_list::fmus) {
    fmus.push_back(std::make_unique<LoadedFmu>(e.path));
    versions.push_back(e.version);
  }
  ASSERT_GE(fmus.size(), 2u);
  constexpr std::size_t threads = 8;
  const CsCase cases[] = {{"a", 2.0, 0.0, 20.0, 0.5}, {"b", 0.5, 0.03, 20.0, 0.25}};
  std::vector<std::vector<Row>> alone(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    Log log;
    alone[t] = co_simulate(*fmus[t % fmus.size()], versions[t % fmus.size()], cases[t % 2], log);
    ASSERT_FALSE(alone[t].empty()) << log.all();
  }
  for (int round = 0; round < 4; ++round) {
    std::vector<std::vector<Row>> together(threads);
    std::vector<Log> logs(threads);
    std::latch start(threads);
    {
      std::vector<std::jthread> pool;
      for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          start.arrive_and_wait();
          together[t] = co_simulate(*fmus[t % fmus.size()], versions[t % fmus.size()], cases[t % 2], logs[t]);
        });
    }
    for (std::size_t t = 0; t < threads; ++t) {
      ASSERT_EQ(together[t].size(), alone[t].size()) << "thread " << t << ": " << logs[t].all();
      for (std::size_t k = 0; k < alone[t].size(); ++k) {
        ASSERT_EQ(bits(together[t][k].level), bits(alone[t][k].level)) << "thread " << t << " row " << k;
        ASSERT_EQ(bits(together[t][k].flow), bits(alone[t][k].flow)) << "thread " << t << " row " << k;
      }
    }
  }
}

// ---- saved states ----------------------------------------------------------

// A state saved mid-run, serialised and read back, continues the run to the
// same bits, in either version.
TEST(FmuStates, SerialisedStateContinuesTheRun) {
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  Instance3 cs(fmu, true);
  ASSERT_NE(cs.instance, nullptr);
  const auto& api = fmu.fmi3();
  ASSERT_EQ(cs.set("level", 2.0), fmi3OK);
  ASSERT_EQ(cs.initialize(50.0), fmi3OK) << cs.log.all();
  double t = 0.0;
  auto step = [&] {
    fmi3Boolean e, term, early;
    double last = 0.0;
    EXPECT_EQ(api.fmi3DoStep(cs.instance, t, 1.0, true, &e, &term, &early, &last), fmi3OK) << cs.log.all();
    t = last;
    return cs.get("level");
  };
  for (int k = 0; k < 10; ++k) step();
  fmi3FMUState saved = nullptr;
  ASSERT_EQ(api.fmi3GetFMUState(cs.instance, &saved), fmi3OK);
  size_t size = 0;
  ASSERT_EQ(api.fmi3SerializedFMUStateSize(cs.instance, saved, &size), fmi3OK);
  std::vector<fmi3Byte> bytes(size);
  ASSERT_EQ(api.fmi3SerializeFMUState(cs.instance, saved, bytes.data(), size), fmi3OK);
  std::vector<double> first;
  for (int k = 0; k < 10; ++k) first.push_back(step());
  // Another instance reads the bytes and goes on from there.
  Instance3 other(fmu, true);
  fmi3FMUState restored = nullptr;
  ASSERT_EQ(api.fmi3DeserializeFMUState(other.instance, bytes.data(), size, &restored), fmi3OK) << other.log.all();
  ASSERT_EQ(api.fmi3SetFMUState(other.instance, restored), fmi3OK) << other.log.all();
  double t2 = 10.0;
  for (int k = 0; k < 10; ++k) {
    fmi3Boolean e, term, early;
    double last = 0.0;
    ASSERT_EQ(api.fmi3DoStep(other.instance, t2, 1.0, true, &e, &term, &early, &last), fmi3OK) << other.log.all();
    t2 = last;
    EXPECT_EQ(bits(other.get("level")), bits(first[static_cast<std::size_t>(k)])) << "step " << k;
  }
  // A cut-short copy is refused.
  fmi3FMUState cut = nullptr;
  EXPECT_EQ(api.fmi3DeserializeFMUState(other.instance, bytes.data(), size - 1, &cut), fmi3Error);
  api.fmi3FreeFMUState(cs.instance, &saved);
  api.fmi3FreeFMUState(other.instance, &restored);
  EXPECT_EQ(saved, nullptr);
}

// States restored in the instance that saved them: every step first made
// and undone (as a master that rejects it does), then one step back, many
// steps back, forward again to a later state, and back across the row where
// the tank ran empty. Every step after a restore repeats, to the bit, the
// step made from that state the first time, and so does the flow there.
struct RestoreCase {
  const char* name;
  int early, late;  // the steps after which the two states are saved
};

const RestoreCase restore_cases[] = {
    {"one_step_back", 12, 13},
    {"many_steps_back", 5, 20},
    {"back_across_the_empty_end", 60, 70},  // the tank runs empty at about 64 s
};

class FmuRestore : public testing::TestWithParam<RestoreCase> {};

INSTANTIATE_TEST_SUITE_P(Fmu, FmuRestore, testing::ValuesIn(restore_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(FmuRestore, StepsAfterARestoreRepeatTheRun) {
  const auto& c = GetParam();
  LoadedFmu fmu(fmu_of("dolvy_module", 3));
  Instance3 cs(fmu, true);
  ASSERT_NE(cs.instance, nullptr);
  const auto& api = fmu.fmi3();
  ASSERT_EQ(cs.set("level", 2.0), fmi3OK);
  ASSERT_EQ(cs.initialize(100.0), fmi3OK) << cs.log.all();
  struct Point {
    double time, level, flow;
  };
  auto step = [&](double t) {
    fmi3Boolean e, term, early;
    double last = 0.0;
    EXPECT_EQ(api.fmi3DoStep(cs.instance, t, 1.0, true, &e, &term, &early, &last), fmi3OK) << cs.log.all();
    return Point{last, cs.get("level"), cs.get("flow")};
  };
  const int end = c.late + 3;
  std::vector<Point> first(static_cast<std::size_t>(end) + 1);
  fmi3FMUState early = nullptr, late = nullptr;
  for (int k = 1; k <= end; ++k) {
    // A master that rejects every step first: saved, stepped, restored.
    fmi3FMUState here = nullptr;
    ASSERT_EQ(api.fmi3GetFMUState(cs.instance, &here), fmi3OK);
    const double flow_here = cs.get("flow");
    step(first[static_cast<std::size_t>(k) - 1].time);
    ASSERT_EQ(api.fmi3SetFMUState(cs.instance, here), fmi3OK) << cs.log.all();
    api.fmi3FreeFMUState(cs.instance, &here);
    EXPECT_EQ(bits(cs.get("flow")), bits(flow_here)) << "restored before step " << k;
    first[static_cast<std::size_t>(k)] = step(first[static_cast<std::size_t>(k) - 1].time);
    if (k == c.early) {
      ASSERT_EQ(api.fmi3GetFMUState(cs.instance, &early), fmi3OK);
    }
    if (k == c.late) {
      ASSERT_EQ(api.fmi3GetFMUState(cs.instance, &late), fmi3OK);
    }
  }
  auto repeat = [&](fmi3FMUState state, int from, int to) {
    ASSERT_EQ(api.fmi3SetFMUState(cs.instance, state), fmi3OK) << cs.log.all();
    EXPECT_EQ(bits(cs.get("flow")), bits(first[static_cast<std::size_t>(from)].flow)) << "restored at " << from;
    for (int k = from + 1; k <= to; ++k) {
      const auto p = step(first[static_cast<std::size_t>(k) - 1].time);
      EXPECT_EQ(bits(p.level), bits(first[static_cast<std::size_t>(k)].level)) << "level, step " << k;
      EXPECT_EQ(bits(p.flow), bits(first[static_cast<std::size_t>(k)].flow)) << "flow, step " << k;
    }
  };
  repeat(late, c.late, c.late + 1);
  repeat(early, c.early, c.early + 1);
  repeat(late, c.late, end);
  repeat(early, c.early, end);
  api.fmi3FreeFMUState(cs.instance, &early);
  api.fmi3FreeFMUState(cs.instance, &late);
}

TEST(FmuStates, Fmi2StateRestoresModelExchange) {
  LoadedFmu fmu(fmu_of("dolvy2_module", 2));
  Instance2 me(fmu, fmi2ModelExchange);
  const auto& api = fmu.fmi2();
  auto* c = me.c;
  ASSERT_NE(c, nullptr) << me.log.all();
  ASSERT_EQ(me.set("level", 1.0), fmi2OK);
  ASSERT_EQ(api.fmi2EnterInitializationMode(c), fmi2OK);
  ASSERT_EQ(api.fmi2ExitInitializationMode(c), fmi2OK) << me.log.all();
  fmi2EventInfo info{};
  ASSERT_EQ(api.fmi2NewDiscreteStates(c, &info), fmi2OK);
  ASSERT_EQ(api.fmi2EnterContinuousTimeMode(c), fmi2OK);
  double d1 = 0, d2 = 0;
  ASSERT_EQ(api.fmi2GetDerivatives(c, &d1, 1), fmi2OK);
  fmi2FMUstate s = nullptr;
  ASSERT_EQ(api.fmi2GetFMUstate(c, &s), fmi2OK);
  const double h1 = 0.25;
  ASSERT_EQ(api.fmi2SetContinuousStates(c, &h1, 1), fmi2OK);
  ASSERT_EQ(api.fmi2SetFMUstate(c, s), fmi2OK) << me.log.all();
  ASSERT_EQ(api.fmi2GetDerivatives(c, &d2, 1), fmi2OK);
  EXPECT_EQ(bits(d1), bits(d2));
  api.fmi2FreeFMUstate(c, &s);
}

// ---- extreme parameters ----------------------------------------------------

// At extreme parameters the FMU refuses at initialization what vorsa
// simulate refuses, in its words; what it takes it answers right: the flow
// and the derivative of Torricelli's law to a few units in the last place.
struct ExtremeCase {
  const char* name;
  double opening, area, g;
  const char* refusal;  // simulate's sentence; null: taken
};

const ExtremeCase extreme_cases[] = {
    {"tiny_opening_and_g", 1e-30, 1.0, 1e-100, nullptr},
    {"huge_areas", 1e100, 1e100, 9.81,
     "equation 0's derivative with respect to the flow is -0 at flow 6.2641839053463304e+100"},
};

class ExtremeParameters : public testing::TestWithParam<ExtremeCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, ExtremeParameters, testing::ValuesIn(extreme_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(ExtremeParameters, AreRefusedAsSimulateRefusesThemOrAnsweredRight) {
  const auto& c = GetParam();
  const double h0 = 2.0;
  const auto simulate =
      vorsa::test::run_vorsa({"simulate", module_file("dolvy_module"), "--param", "Sodtok=" + fmt_double(c.opening),
                              "--param", "Sdolvy=" + fmt_double(c.area), "--param", "g=" + fmt_double(c.g), "--level0",
                              fmt_double(h0), "--stop-time", "10"});
  EXPECT_EQ(simulate.status, c.refusal ? 2 : 0) << vorsa::test::show(simulate);
  for (int version : {3, 2}) {
    for (const bool co_simulation : {false, true}) {
      SCOPED_TRACE(fmt::format("FMI {}, {}", version, co_simulation ? "Co-Simulation" : "Model Exchange"));
      LoadedFmu fmu(fmu_of("dolvy_module", version));
      const std::vector<std::pair<std::string, double>> values = {{"Sodtok", c.opening},
                                                                  {"Sdolvy", c.area},
                                                                  {"g", c.g},
                                                                  {"level", h0}};
      Log log;
      fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
      fmi3Instance i3 = nullptr;
      fmi2Component i2 = nullptr;
      int status = 0;
      std::vector<double> outputs(2, std::nan(""));
      const fmi3ValueReference refs[2] = {fmu.reference("flow"), fmu.reference("der(level)")};
      if (version == 3) {
        const auto& api = fmu.fmi3();
        i3 = co_simulation ? api.fmi3InstantiateCoSimulation("tank", fmu.description().token.c_str(), nullptr, false,
                                                             true, false, false, nullptr, 0, &log, log3, nullptr)
                           : api.fmi3InstantiateModelExchange("tank", fmu.description().token.c_str(), nullptr, false,
                                                              true, &log, log3);
        ASSERT_NE(i3, nullptr) << log.all();
        for (const auto& [name, value] : values) {
          const fmi3ValueReference vr = fmu.reference(name);
          ASSERT_EQ(api.fmi3SetFloat64(i3, &vr, 1, &value, 1), fmi3OK) << log.all();
        }
        status = api.fmi3EnterInitializationMode(i3, false, 0.0, 0.0, true, 10.0);
        if (status == fmi3OK) status = api.fmi3ExitInitializationMode(i3);
        if (status == fmi3OK) status = api.fmi3GetFloat64(i3, refs, 2, outputs.data(), 2);
      } else {
        const auto& api = fmu.fmi2();
        i2 = api.fmi2Instantiate("tank", co_simulation ? fmi2CoSimulation : fmi2ModelExchange,
                                 fmu.description().token.c_str(), "", &callbacks, fmi2False, fmi2True);
        ASSERT_NE(i2, nullptr) << log.all();
        for (const auto& [name, value] : values) {
          const fmi2ValueReference vr = fmu.reference(name);
          ASSERT_EQ(api.fmi2SetReal(i2, &vr, 1, &value), fmi2OK) << log.all();
        }
        status = api.fmi2SetupExperiment(i2, fmi2False, 0.0, 0.0, fmi2True, 10.0);
        if (status == fmi2OK) status = api.fmi2EnterInitializationMode(i2);
        if (status == fmi2OK) status = api.fmi2ExitInitializationMode(i2);
        if (status == fmi2OK) status = api.fmi2GetReal(i2, refs, 2, outputs.data());
      }
      if (c.refusal) {
        EXPECT_EQ(status, 3) << "Error at initialization\n" << log.all();
        EXPECT_NE(log.all().find(c.refusal), std::string::npos) << log.all();
        EXPECT_NE(simulate.err.find(c.refusal), std::string::npos) << simulate.err;
      } else {
        ASSERT_EQ(status, 0) << log.all();
        const double flow = c.opening * std::sqrt(2.0 * c.g * h0);
        EXPECT_NEAR(outputs[0], flow, 8 * DBL_EPSILON * flow);
        EXPECT_NEAR(outputs[1], -flow / c.area, 8 * DBL_EPSILON * flow / c.area);
      }
      if (i3) fmu.fmi3().fmi3FreeInstance(i3);
      if (i2) fmu.fmi2().fmi2FreeInstance(i2);
    }
  }
}

// ---- tunable parameters ----------------------------------------------------

// A parameter set between Co-Simulation steps takes effect at once: the run
// goes on from there as a new one, to the bit what a fresh instance started
// there with that value makes. In Model Exchange's event mode the
// derivative follows the new value at once.
TEST_P(EachModule, ATunedParameterRestartsTheRunThere) {
  LoadedFmu fmu(fmu_of(GetParam(), 3));
  const auto p = physics_of(GetParam());
  const double stop = 40.0, h = 1.0, tuned_at = 5.0;
  const auto& api = fmu.fmi3();
  auto step = [&](Instance3& i, double t) {
    fmi3Boolean e = false, term = false, early = false;
    double last = 0.0;
    EXPECT_EQ(api.fmi3DoStep(i.instance, t, h, true, &e, &term, &early, &last), fmi3OK) << i.log.all();
  };
  Instance3 tuned(fmu, true);
  ASSERT_NE(tuned.instance, nullptr) << tuned.log.all();
  ASSERT_EQ(tuned.initialize(stop), fmi3OK) << tuned.log.all();
  for (double t = 0.0; t < tuned_at; t += h) step(tuned, t);
  const double opening = 2.0 * tuned.get(p.opening), level = tuned.get("level");
  ASSERT_EQ(tuned.set(p.opening, opening), fmi3OK) << tuned.log.all();

  Instance3 fresh(fmu, true);
  ASSERT_NE(fresh.instance, nullptr) << fresh.log.all();
  ASSERT_EQ(fresh.set(p.opening, opening), fmi3OK);
  ASSERT_EQ(fresh.set("level", level), fmi3OK);
  ASSERT_EQ(api.fmi3EnterInitializationMode(fresh.instance, false, 0.0, tuned_at, true, stop), fmi3OK);
  ASSERT_EQ(api.fmi3ExitInitializationMode(fresh.instance), fmi3OK) << fresh.log.all();
  for (double t = tuned_at; t < 20.0; t += h) {
    step(tuned, t);
    step(fresh, t);
    ASSERT_EQ(bits(tuned.get("level")), bits(fresh.get("level"))) << "at t = " << t + h;
    ASSERT_EQ(bits(tuned.get("flow")), bits(fresh.get("flow"))) << "at t = " << t + h;
  }

  Instance3 me(fmu, false);
  ASSERT_NE(me.instance, nullptr) << me.log.all();
  ASSERT_EQ(me.set("level", 2.0), fmi3OK);
  ASSERT_EQ(me.initialize(), fmi3OK) << me.log.all();
  const double before = me.get("der(level)");
  ASSERT_EQ(me.set(p.gravity, 4.0 * me.get(p.gravity)), fmi3OK) << me.log.all();
  EXPECT_NEAR(me.get("der(level)"), 2.0 * before, 1e-12 * std::fabs(before));
}

// ---- directional derivatives -----------------------------------------------

// From the module's derivatives callback, checked against central
// differences of the FMU's own outputs.
TEST_P(EachModule, DirectionalDerivativesMatchDifferences) {
  LoadedFmu fmu(fmu_of(GetParam(), 3));
  Instance3 m(fmu, false);
  ASSERT_NE(m.instance, nullptr);
  const auto& api = fmu.fmi3();
  const auto inflow = inflow_names(fmu.description())[0];
  ASSERT_EQ(m.set("level", 1.0), fmi3OK);
  ASSERT_EQ(m.initialize(), fmi3OK) << m.log.all();
  fmi3Boolean a, b, c, d, e;
  double f;
  api.fmi3UpdateDiscreteStates(m.instance, &a, &b, &c, &d, &e, &f);
  api.fmi3EnterContinuousTimeMode(m.instance);
  auto outputs_at = [&](double h, double q) {
    api.fmi3SetContinuousStates(m.instance, &h, 1);
    m.set(inflow, q);
    return std::pair{m.get("der(level)"), m.get("flow")};
  };
  const double h = 1.0, q = 0.005, eps = 1e-6;
  const auto up = outputs_at(h + eps, q), down = outputs_at(h - eps, q);
  const auto q_up = outputs_at(h, q + eps), q_down = outputs_at(h, q - eps);
  outputs_at(h, q);
  const fmi3ValueReference unknowns[2] = {fmu.reference("der(level)"), fmu.reference("flow")};
  const fmi3ValueReference knowns[2] = {fmu.reference("level"), fmu.reference(inflow)};
  double by_level[2], by_inflow[2];
  const double one = 1.0;
  ASSERT_EQ(api.fmi3GetDirectionalDerivative(m.instance, unknowns, 2, &knowns[0], 1, &one, 1, by_level, 2), fmi3OK)
      << m.log.all();
  ASSERT_EQ(api.fmi3GetDirectionalDerivative(m.instance, unknowns, 2, &knowns[1], 1, &one, 1, by_inflow, 2), fmi3OK);
  EXPECT_NEAR(by_level[0], (up.first - down.first) / (2 * eps), 1e-6 * std::fabs(by_level[0]));
  EXPECT_NEAR(by_level[1], (up.second - down.second) / (2 * eps), 1e-6 * std::fabs(by_level[1]));
  EXPECT_NEAR(by_inflow[0], (q_up.first - q_down.first) / (2 * eps), 1e-6 * std::fabs(by_inflow[0]));
  EXPECT_EQ(by_inflow[1], 0.0);
}

// ---- the archive -----------------------------------------------------------

class EachFmu : public testing::TestWithParam<vorsa::fmu_list::Entry> {};
INSTANTIATE_TEST_SUITE_P(Fmu, EachFmu, testing::ValuesIn(vorsa::fmu_list::fmus), [](const auto& info) {
  return std::string(info.param.module) + "_fmi" + std::to_string(info.param.version);
});
// The contained ones carry the child program too, held to the same rules.
INSTANTIATE_TEST_SUITE_P(Contained, EachFmu, testing::ValuesIn(vorsa::fmu_list::contained_fmus), [](const auto& info) {
  return std::string(info.param.module) + "_fmi" + std::to_string(info.param.version);
});

// Every library a binary in the archive needs is the platform's or carried
// beside it; run paths are $ORIGIN only; the FMU's binary exports exactly
// the FMI functions.
TEST_P(EachFmu, CarriesWhatItNeedsAndExportsTheFmiFunctions) {
  LoadedFmu fmu(GetParam().path);
  const auto dir = fmu.binary().parent_path();
  std::set<std::string> platform;
  std::istringstream list(VORSA_FMU_PLATFORM_LIBRARIES);
  for (std::string lib; std::getline(list, lib, '|');) platform.insert(lib);
  std::set<std::string> carried;
  for (const auto& e : fs::directory_iterator(dir)) carried.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") continue;
    const auto facts = vorsa::audit::read_elf(e.path());
    for (const auto& needed : facts.needed)
      EXPECT_TRUE(platform.contains(needed) || carried.contains(needed)) << e.path().filename() << " needs " << needed;
    EXPECT_FALSE(facts.rpath.has_value()) << e.path().filename();
    if (facts.runpath) {
      EXPECT_EQ(*facts.runpath, "$ORIGIN") << e.path().filename();
    }
  }
  std::set<std::string> exported, expected;
  for (const auto& s : vorsa::audit::read_elf(fmu.binary()).exports()) exported.insert(s.name);
    // One binary serves both versions: it exports both sets, and nothing else.
#define VORSA_NAME(name) expected.insert(#name);
  VORSA_FMI3_FUNCTIONS(VORSA_NAME)
  VORSA_FMI2_FUNCTIONS(VORSA_NAME)
#undef VORSA_NAME
  EXPECT_EQ(exported, expected);
}

// The description names what the module asks for, with the start values the
// build gave, and the variables every tank has.
TEST_P(EachFmu, DescribesTheTank) {
  LoadedFmu fmu(GetParam().path);
  const auto& d = fmu.description();
  EXPECT_EQ(d.fmi_version, GetParam().version == 3 ? "3.0" : "2.0");
  EXPECT_EQ(d.identifier + "_module", GetParam().module);
  EXPECT_EQ(d.variable("level").causality, "output");
  EXPECT_EQ(d.variable("level").unit, "m");
  EXPECT_EQ(d.variable("flow").unit, "m3/s");
  EXPECT_EQ(d.variable("der(level)").unit, "m/s");
  const auto inflows = inflow_names(d);
  if (inflows.size() == 1) {
    EXPECT_EQ(inflows[0], "inflow");
  } else {
    for (std::size_t k = 0; k < inflows.size(); ++k) EXPECT_EQ(inflows[k], "inflow" + std::to_string(k + 1));
  }
  const auto p = physics_of(GetParam().module);
  EXPECT_EQ(d.variable(p.gravity).start, 9.81);
  EXPECT_EQ(d.variable(p.gravity).unit, "m/s2");
  EXPECT_EQ(d.variable(p.opening).unit, "m2");
  EXPECT_EQ(d.variable(p.tank).unit, "m2");
  EXPECT_EQ(d.variable(p.opening).causality, "parameter");
}

// The description has what the standard's schema and model-structure rules
// ask for, as far as structure_faults() sees them (the schema itself is
// not in the tree; fmu/README.md says how to validate against it).
TEST_P(EachFmu, DescriptionHasTheStandardsStructure) {
  LoadedFmu fmu(GetParam().path);
  EXPECT_EQ(structure_faults(fmu.description().text), std::vector<std::string>{});
}

// Each case breaks one rule in a description the build made and must give
// exactly the one fault that names it.
struct StructureCase {
  const char* name;
  int version;
  enum Edit { remove, set, move_after, copy_after } edit;
  const char* path;   // XPath of the node edited
  const char* other;  // move_after, copy_after: the node it goes after; set: the attribute
  const char* value;  // set, copy_after: the attribute's value ("valueReference" or "index" for the copy)
  const char* fault;  // a part of the one fault expected
};

const StructureCase structure_cases[] = {
    {"v3_interfaces_swapped", 3, StructureCase::move_after, "/*/ModelExchange", "/*/CoSimulation", nullptr,
     "<ModelExchange> is unknown here or out of order"},
    {"v3_units_after_variables", 3, StructureCase::move_after, "/*/UnitDefinitions", "/*/ModelVariables", nullptr,
     "<UnitDefinitions> is unknown here or out of order"},
    {"v2_categories_before_units", 2, StructureCase::move_after, "/*/UnitDefinitions", "/*/LogCategories", nullptr,
     "<UnitDefinitions> is unknown here or out of order"},
    {"v3_no_token", 3, StructureCase::remove, "/*/@instantiationToken", nullptr, nullptr, "has no instantiationToken"},
    {"v2_no_guid", 2, StructureCase::remove, "/*/@guid", nullptr, nullptr, "has no guid"},
    {"v3_no_model_identifier", 3, StructureCase::remove, "/*/CoSimulation/@modelIdentifier", nullptr, nullptr,
     "<CoSimulation> has no modelIdentifier"},
    {"v3_no_structure", 3, StructureCase::remove, "/*/ModelStructure", nullptr, nullptr, "<ModelStructure> is missing"},
    {"v3_derivative_after_initial", 3, StructureCase::move_after, "//ContinuousStateDerivative",
     "//InitialUnknown[last()]", nullptr, "<ContinuousStateDerivative> is unknown here or out of order"},
    {"v2_derivatives_after_initial", 2, StructureCase::move_after, "//Derivatives", "//InitialUnknowns", nullptr,
     "<Derivatives> is unknown here or out of order"},
    {"v3_output_missing", 3, StructureCase::remove, "//Output[2]", nullptr, nullptr,
     "Output is not every output variable once, in order"},
    {"v2_outputs_swapped", 2, StructureCase::move_after, "//Outputs/Unknown[1]", "//Outputs/Unknown[2]", nullptr,
     "Outputs is not every output variable once, in order"},
    {"v3_derivative_missing", 3, StructureCase::remove, "//ContinuousStateDerivative", nullptr, nullptr,
     "ContinuousStateDerivative is not every derivative variable once, in order"},
    {"v2_initial_unknowns_descending", 2, StructureCase::move_after, "//InitialUnknowns/Unknown[1]",
     "//InitialUnknowns/Unknown[2]", nullptr, "InitialUnknowns is not in ascending order"},
    {"v3_initial_unknown_repeated", 3, StructureCase::copy_after, "//InitialUnknown[1]", "//InitialUnknown[last()]",
     nullptr, "InitialUnknown is repeated"},
    {"v3_exact_level_as_initial_unknown", 3, StructureCase::copy_after, "//InitialUnknown[1]",
     "//InitialUnknown[last()]", "1", "InitialUnknown 1 has initial=\"exact\""},
    {"v3_dependency_on_nothing", 3, StructureCase::set, "//Output[1]", "dependencies", "1 99",
     "Output 1 depends on 99, no variable"},
    {"v2_dependency_on_index_0", 2, StructureCase::set, "//Outputs/Unknown[1]", "dependencies", "0 2",
     "Unknown 2 depends on 0, no variable"},
    {"v2_unknown_of_no_variable", 2, StructureCase::set, "//InitialUnknowns/Unknown[last()]", "index", "99",
     "Unknown 99 names no variable"},
    {"v3_start_with_comma", 3, StructureCase::set, "//Float64[@name='inflow']", "start", "0,5",
     "start=\"0,5\" is not of its type"},
    {"v3_dependency_not_a_number", 3, StructureCase::set, "//Output[1]", "dependencies", "1 x",
     "dependencies=\"1 x\" is not of its type"},
    {"v2_flag_not_boolean", 2, StructureCase::set, "/*/CoSimulation", "canGetAndSetFMUstate", "yes",
     "canGetAndSetFMUstate=\"yes\" is not of its type"},
    {"v2_no_model_name", 2, StructureCase::remove, "/*/@modelName", nullptr, nullptr, "has no modelName"},
    {"v2_variable_without_name", 2, StructureCase::remove, "//ScalarVariable[1]/@name", nullptr, nullptr,
     "<ScalarVariable> has no name"},
    {"v3_variable_without_reference", 3, StructureCase::remove, "//Float64[@name='time']/@valueReference", nullptr,
     nullptr, "<Float64 time> has no valueReference"},
    {"v2_variable_without_type", 2, StructureCase::remove, "//ScalarVariable[@name='time']/Real", nullptr, nullptr,
     "time has no type element"},
    {"v3_two_variables_one_reference", 3, StructureCase::set, "//Float64[@name='time']", "valueReference", "5",
     "two variables have value reference 5"},
    {"v3_event_indicator_of_no_variable", 3, StructureCase::set, "//EventIndicator", "valueReference", "99",
     "EventIndicator 99 names no variable"},
    {"v3_two_variables_one_name", 3, StructureCase::set, "//Float64[@name='flow']", "name", "level",
     "two variables are named level"},
};

class StructureFaults : public testing::TestWithParam<StructureCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, StructureFaults, testing::ValuesIn(structure_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(StructureFaults, EachBrokenRuleIsNamed) {
  const auto& c = GetParam();
  LoadedFmu fmu(fmu_of("dolvy_module", c.version));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(fmu.description().text.c_str()));
  const auto target = doc.select_node(c.path);
  ASSERT_TRUE(target) << c.path;
  switch (c.edit) {
    case StructureCase::remove:
      if (target.attribute()) {
        target.parent().remove_attribute(target.attribute());
      } else {
        target.node().parent().remove_child(target.node());
      }
      break;
    case StructureCase::set:
      target.node().attribute(c.other) ? target.node().attribute(c.other).set_value(c.value)
                                       : target.node().append_attribute(c.other).set_value(c.value);
      break;
    case StructureCase::move_after:
    case StructureCase::copy_after: {
      const auto after = doc.select_node(c.other).node();
      ASSERT_TRUE(after) << c.other;
      if (c.edit == StructureCase::move_after) {
        ASSERT_TRUE(after.parent().insert_move_after(target.node(), after));
      } else {
        auto copy = after.parent().insert_copy_after(target.node(), after);
        if (c.value) copy.attribute(c.version == 3 ? "valueReference" : "index").set_value(c.value);
      }
      break;
    }
  }
  std::ostringstream text;
  doc.save(text);
  const auto faults = structure_faults(text.str());
  ASSERT_EQ(faults.size(), 1u) << testing::PrintToString(faults);
  EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
}

// ---- vorsa fmu -------------------------------------------------------------

struct CommandCase {
  const char* name;
  std::vector<std::string> extra;  // after MODULE --output-file OUT
  int status;
  const char* message;  // on stderr
};

const CommandCase command_cases[] = {
    {"too_many_inflows",
     {"--allow-missing", "--inflow", "1", "--inflow", "2"},
     2,
     "2 inflows given, but Vorsa.dolvy has 1 inflow"},
    // Missing parameters are refused as by every command.
    {"missing_parameters",
     {"--param", "g=9.81"},
     2,
     "parameters Sodtok and Sdolvy are not given: give them, or allow missing parameters"},
    {"unknown_parameter", {"--param", "nope=1"}, 2, "nope"},
    {"negative_level", {"--level0", "-1"}, 2, "initial level"},
    // The start values keep the rules simulate's values keep, in its words.
    {"huge_level", {"--level0", "1e300"}, 2, "the initial level 1e+300 is outside 1e-150 to 1e+150"},
    {"huge_inflow", {"--inflow", "1e300"}, 2, "an inflow must be 0 or finite within 1e-150 to 1e+150"},
    {"nan_parameter", {"--allow-missing", "--param", "g=nan"}, 2, "a start value must be finite"},
    {"bad_version", {"--fmi-version", "1"}, 2, "fmi-version"},
};

class FmuCommand : public testing::TestWithParam<CommandCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, FmuCommand, testing::ValuesIn(command_cases),
                         [](const auto& info) { return info.param.name; });

// A refused export leaves the output as it was.
TEST_P(FmuCommand, RefusesAndLeavesTheOutputAlone) {
  const auto& c = GetParam();
  const fs::path out = fs::path(testing::TempDir()) / (std::string("refused_") + c.name + ".fmu");
  { std::ofstream(out) << "old"; }
  std::vector<std::string> args = {"fmu", module_file("dolvy_module"), "--output-file", out.string()};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto run = vorsa::test::run_vorsa(args);
  EXPECT_EQ(run.status, c.status) << vorsa::test::show(run);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << vorsa::test::show(run);
  EXPECT_EQ(vorsa::test::read_text(out), "old");
  const std::string temporary = "." + out.filename().string() + ".vorsa-";
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(temporary)) << "left behind: " << e.path();
  fs::remove(out);
}

TEST(FmuCommandOutput, NamingTheModuleIsRefused) {
  const auto module = module_file("dolvy_module");
  const auto before = vorsa::test::read_text(module);
  const auto run = vorsa::test::run_vorsa({"fmu", module, "--output-file", module});
  EXPECT_EQ(run.status, 2) << vorsa::test::show(run);
  EXPECT_EQ(vorsa::test::read_text(module), before);
}

// The same module and values make the same bytes.
TEST(FmuCommandOutput, SameInputSameArchive) {
  // A folder of this process's own: other test runs may share TempDir().
  const fs::path dir = fs::path(testing::TempDir()) / ("same_archive." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto a = dir / "same_a.fmu", b = dir / "same_b.fmu";
  for (const auto& out : {a, b}) {
    const auto run =
        vorsa::test::run_vorsa({"fmu", module_file("dolvy3_module"), "--output-file", out.string(), "--fmi-version",
                                "2", "--params", start_values_file("dolvy3_module"), "--level0", "0.5"});
    ASSERT_EQ(run.status, 0) << vorsa::test::show(run);
  }
  EXPECT_EQ(vorsa::test::read_text(a), vorsa::test::read_text(b));
  LoadedFmu fmu(a);
  EXPECT_EQ(fmu.description().variable("level").start, 0.5);
  fs::remove_all(dir);
}

// Modules vorsa fmu must not make an FMU of: names that would collide or
// that no FMI variable can have (refused as bad input before the checks
// run), and a module that fails a conformance check. The output stays as it
// was.
struct RefusedModule {
  const char* name;
  const char* module;
  std::vector<std::string> extra;
  int status;
  const char* message;
};

const RefusedModule refused_modules[] = {
    {"parameter_named_level",
     FMU_NAME_LEVEL_PARAMETER_PATH,
     {"--allow-missing"},
     2,
     "the module asks for a parameter named 'level', the name of the FMU's own variable 'level'"},
    {"control_character_in_a_name",
     FMU_NAME_CONTROL_CHARACTER_PATH,
     {"--allow-missing"},
     2,
     "a parameter named 'Sod\\x01tok', which cannot be the name of an FMU's variable: it has the control character "
     "U+0001 at byte 4"},
    {"parameter_asked_for_twice",
     BROKEN_NAME_TWICE_PATH,
     {"--allow-missing", "--no-check"},
     2,
     "the module asks for the parameter 'g' twice"},
    {"fails_a_check",
     BROKEN_LEAKING_CLEANUP_PATH,
     {"--param", "Sodtok=0.01", "--param", "Sdolvy=1", "--param", "g=9.81"},
     1,
     "fails its conformance checks, so no FMU is written: FAIL memory.cycles (cycle 1: parameters_cleanup made 0 "
     "tox_free calls"},
};

class RefusedModules : public testing::TestWithParam<RefusedModule> {};
INSTANTIATE_TEST_SUITE_P(Fmu, RefusedModules, testing::ValuesIn(refused_modules),
                         [](const auto& info) { return info.param.name; });

TEST_P(RefusedModules, AreNotExported) {
  const auto& c = GetParam();
  const fs::path out = fs::path(testing::TempDir()) / (std::string("refused_module_") + c.name + ".fmu");
  { std::ofstream(out) << "old"; }
  std::vector<std::string> args = {"fmu", c.module, "--output-file", out.string()};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto run = vorsa::test::run_vorsa(args);
  EXPECT_EQ(run.status, c.status) << vorsa::test::show(run);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << vorsa::test::show(run);
  EXPECT_EQ(vorsa::test::read_text(out), "old");
  fs::remove(out);
}

// --no-check writes the FMU of a module that fails a check, and says that
// nothing was checked.
TEST(FmuCommandOutput, WithoutTheChecksAWarning) {
  const fs::path out = fs::path(testing::TempDir()) / "unchecked.fmu";
  fs::remove(out);
  const auto run = vorsa::test::run_vorsa({"fmu", BROKEN_LEAKING_CLEANUP_PATH, "--output-file", out.string(),
                                           "--params", start_values_file("dolvy_module"), "--no-check"});
  EXPECT_EQ(run.status, 0) << vorsa::test::show(run);
  EXPECT_NE(run.err.find("warning: the module's conformance checks were not run"), std::string::npos)
      << vorsa::test::show(run);
  EXPECT_TRUE(fs::exists(out));
  fs::remove(out);
}

// The parameters no equation reads (the ports' fluid properties) are left
// out of the description unless --keep-unused; the tank's own are tunable.
TEST(FmuCommandOutput, UnusedParametersOnlyWithKeepUnused) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-unused" : "without --keep-unused");
    const fs::path out = fs::path(testing::TempDir()) / "unused.fmu";
    std::vector<std::string> args = {"fmu",      module_file("dolvy_module"),      "--output-file", out.string(),
                                     "--params", start_values_file("dolvy_module")};
    if (keep) args.push_back("--keep-unused");
    const auto run = vorsa::test::run_vorsa(args);
    ASSERT_EQ(run.status, 0) << vorsa::test::show(run);
    LoadedFmu fmu(out);
    std::set<std::string> parameters;
    for (const auto& v : fmu.description().variables)
      if (v.causality == "parameter") {
        parameters.insert(v.name);
        EXPECT_EQ(v.variability, "tunable") << v.name;
      }
    std::set<std::string> expected = {"Sodtok", "Sdolvy", "g"};
    if (keep)
      expected.insert({"IN.density", "IN.viscosity_kin", "IN.bulk", "IN.alpha", "OUT.density", "OUT.viscosity_kin",
                       "OUT.bulk", "OUT.alpha"});
    EXPECT_EQ(parameters, expected);
    EXPECT_EQ(structure_faults(fmu.description().text), std::vector<std::string>{});
    // The FMU still runs, the module given +0 for what it does not describe.
    Instance3 cs(fmu, true);
    ASSERT_NE(cs.instance, nullptr) << cs.log.all();
    ASSERT_EQ(cs.initialize(10.0), fmi3OK) << cs.log.all();
    fs::remove(out);
  }
}

// The default experiment shows the tank: draining, the time it takes to run
// empty (Torricelli's closed form) and a margin; filling, a few time
// constants of its approach to the balance level q²/(2·g·a²).
struct ExperimentCase {
  const char* name;
  double level0, inflow;
};

const ExperimentCase experiment_cases[] = {
    {"drains", 2.0, 0.0},
    {"fills", 0.0, 0.02},
    {"settles_down", 3.0, 0.02},
};

class DefaultExperiment : public testing::TestWithParam<ExperimentCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, DefaultExperiment, testing::ValuesIn(experiment_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(DefaultExperiment, ShowsTheTankInBothVersions) {
  const auto& c = GetParam();
  const double a = 0.01, area = 1.0, g = 9.81;  // the start values the build gives dolvy
  const double k = a / area * std::sqrt(g / 2.0);
  for (int version : {3, 2}) {
    SCOPED_TRACE("FMI " + std::to_string(version));
    const fs::path out = fs::path(testing::TempDir()) / (std::string("experiment_") + c.name + ".fmu");
    const auto run =
        vorsa::test::run_vorsa({"fmu", module_file("dolvy_module"), "--output-file", out.string(), "--fmi-version",
                                std::to_string(version), "--params", start_values_file("dolvy_module"), "--level0",
                                fmt_double(c.level0), "--inflow", fmt_double(c.inflow)});
    ASSERT_EQ(run.status, 0) << vorsa::test::show(run);
    LoadedFmu fmu(out);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(fmu.description().text.c_str()));
    const auto e = doc.child("fmiModelDescription").child("DefaultExperiment");
    ASSERT_TRUE(e) << "no DefaultExperiment";
    EXPECT_EQ(e.attribute("startTime").as_double(-1.0), 0.0);
    const double stop = e.attribute("stopTime").as_double(0.0), step = e.attribute("stepSize").as_double(0.0);
    const double tolerance = e.attribute("tolerance").as_double(0.0);
    EXPECT_GT(tolerance, 0.0);
    EXPECT_LE(tolerance, 1e-4);
    EXPECT_GT(step, 0.0);
    EXPECT_LE(step, stop / 100.0);
    if (c.inflow == 0.0) {
      const double empty_time = std::sqrt(c.level0) / k;
      EXPECT_GT(stop, 1.05 * empty_time);
      EXPECT_LT(stop, 1.5 * empty_time);
    } else {
      const double steady = c.inflow * c.inflow / (2.0 * g * a * a);
      const double time_constant = 2.0 * area * steady / c.inflow;
      EXPECT_GT(stop, 3.0 * time_constant);
      EXPECT_LT(stop, 20.0 * time_constant);
    }
    fs::remove(out);
  }
}

}  // namespace
}  // namespace vorsa::fmu_test

namespace vorsa::fmu_test {
namespace {

// A copy of the archive in a fresh directory, run by a process with no
// environment (no LD_LIBRARY_PATH, no PATH) that links nothing of vorsa: the
// FMU finds everything it needs inside itself, and loads nothing from the
// build tree. A contained FMU's child finds its program and libraries there
// too, and the run prints what the in-process FMU's prints.
TEST(FmuIsolation, RunsFromACopyWithTheBuildTreeInvisible) {
  const auto run_isolated = [](const char* fmu_path) -> std::pair<int, std::string> {
    std::string pattern = (fs::path(testing::TempDir()) / "isolated.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {-1, "mkdtemp"};
    const fs::path dir = pattern;
    fs::copy_file(fmu_path, dir / "tank.fmu");
    const fs::path output = dir / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = VORSA_FMU_ISOLATED_RUN, archive = "tank.fmu";
    char* argv[] = {program.data(), archive.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, "posix_spawn"};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return {-1, "waitpid"};
    const auto text = vorsa::test::read_text(output);
    fs::remove_all(dir);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  };
  for (std::size_t k = 0; k < std::size(vorsa::fmu_list::fmus); ++k) {
    const auto& e = vorsa::fmu_list::fmus[k];
    if (e.version != 3) continue;
    const auto [status, text] = run_isolated(e.path);
    EXPECT_EQ(status, 0) << e.module << ": " << text;
    EXPECT_EQ(text.find("level "), 0u) << text;
    const auto [contained_status, contained_text] = run_isolated(vorsa::fmu_list::contained_fmus[k].path);
    EXPECT_EQ(contained_status, 0) << e.module << " contained: " << contained_text;
    EXPECT_EQ(contained_text, text) << e.module << " contained";
  }
}

}  // namespace
}  // namespace vorsa::fmu_test

namespace vorsa::fmu_test {
namespace {

// ---- what the archive carries and what its binaries need -------------------

// The files of an unpacked FMU's binaries/<platform>/ folder.
std::vector<fs::path> binaries_of(const LoadedFmu& fmu) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fmu.binary().parent_path())) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// "GLIBC_2.34" -> {2, 34}; other names -> nothing.
std::optional<std::pair<int, int>> glibc_version(const std::string& need) {
  const auto at = need.find(" GLIBC_");
  if (at == std::string::npos) return std::nullopt;
  int major = 0, minor = 0;
  if (std::sscanf(need.c_str() + at + 7, "%d.%d", &major, &minor) != 2) return std::nullopt;
  return std::pair{major, minor};
}

// Every ELF file in the archive loads where the module does: no C library
// symbol newer than the modules' own floor (GLIBC_2.29, their pow), no C++
// runtime of the system. The binaries are stripped, and the one the importer
// loads is named for the FMU.
TEST_P(EachFmu, BinariesNeedNoCLibraryPastTheModulesAndNoCxxRuntime) {
  LoadedFmu fmu(GetParam().path);
  const std::string module_file = fmu.description().identifier + "_module.so";
  for (const auto& file : binaries_of(fmu)) {
    const auto name = file.filename().string();
    const auto facts = vorsa::audit::read_elf(file);
    for (const auto& need : facts.version_needs) {
      EXPECT_TRUE(need.find("GLIBCXX_") == std::string::npos && need.find("CXXABI_") == std::string::npos)
          << name << " needs " << need;
      if (const auto v = glibc_version(need)) {
        EXPECT_LE(*v, std::pair(2, 29)) << name << " needs " << need;
      }
    }
    for (const auto& needed : facts.needed) EXPECT_NE(needed, "libstdc++.so.6") << name;
    if (name == module_file) continue;  // the module is as it was given
    for (const auto& section : facts.sections)
      EXPECT_TRUE(section.name != ".symtab" && !section.name.starts_with(".debug")) << name << " has " << section.name;
  }
  EXPECT_EQ(vorsa::audit::read_elf(fmu.binary()).soname, fmu.description().identifier + ".so");
}

// The start file is in resources/, the index page in documentation/ names
// every variable and links a licence notice of each bundled library, and
// model.png is a picture; all in at most 3 MB.
TEST_P(EachFmu, DescribesItselfInResourcesAndDocumentation) {
  LoadedFmu fmu(GetParam().path);
  const auto& dir = fmu.directory();
  const auto& d = fmu.description();
  EXPECT_TRUE(fs::is_regular_file(dir / "resources" / (d.identifier + ".start.json")));
  for (const auto& file : binaries_of(fmu)) EXPECT_NE(file.extension(), ".json") << file;
  const auto index = vorsa::test::read_text(dir / "documentation" / "index.html");
  for (const auto& v : d.variables) EXPECT_NE(index.find("<code>" + v.name + "</code>"), std::string::npos) << v.name;
  for (const char* licence : {"SUNDIALS.txt", "fmt.txt", "GCC-runtime.txt", "libseccomp.txt", "nlohmann-json.txt"}) {
    const auto file = dir / "documentation" / "licences" / licence;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << licence;
    EXPECT_NE(index.find(std::string("href=\"licences/") + licence + "\""), std::string::npos) << licence;
  }
  EXPECT_NE(index.find("der(level)"), std::string::npos) << "the equation";
  const auto png = vorsa::test::read_text(dir / "model.png");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_LE(fs::file_size(GetParam().path), 3u << 20);
}

// The start file is found in the resource folder the importer names (FMI
// 3.0: a path; FMI 2.0: a file URI), wherever that is.
TEST_P(EachFmu, ReadsTheStartFileFromTheResourceLocationGiven) {
  LoadedFmu fmu(GetParam().path);
  const fs::path moved = fmu.directory() / "elsewhere with space";
  fs::rename(fmu.directory() / "resources", moved);
  if (GetParam().version == 3) {
    Instance3 m(fmu, true, nullptr, true, moved.c_str());
    EXPECT_NE(m.instance, nullptr) << m.log.all();
  } else {
    std::string uri = "file://";
    for (const char c : moved.string()) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    Instance2 m(fmu, fmi2CoSimulation, true, uri.c_str());
    EXPECT_NE(m.c, nullptr) << m.log.all();
  }
}

// vorsa fmu --debug carries the binaries with their debug information.
TEST(FmuCommandOutput, DebugKeepsTheDebugInformation) {
  const fs::path out = fs::path(testing::TempDir()) / "debug.fmu";
  const auto run = vorsa::test::run_vorsa({"fmu", module_file("dolvy_module"), "--output-file", out.string(),
                                           "--params", start_values_file("dolvy_module"), "--debug"});
  ASSERT_EQ(run.status, 0) << vorsa::test::show(run);
  LoadedFmu fmu(out);
  bool debug = false;
  for (const auto& section : vorsa::audit::read_elf(fmu.binary().parent_path() / "libvorsa_tank_fmu.so").sections)
    debug = debug || section.name == ".debug_info";
  EXPECT_TRUE(debug);
}

// A process that runs the FMUs: its output and exit status.
struct ProcessRun {
  int status = -1;
  std::string output;
};

ProcessRun run_process(std::vector<std::string> args) {
  std::string pattern = (fs::path(testing::TempDir()) / "process.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  const fs::path dir = pattern, output = dir / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ProcessRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) == 0) waitpid(pid, &run.status, 0);
  posix_spawn_file_actions_destroy(&actions);
  run.output = vorsa::test::read_text(output);
  fs::remove_all(dir);
  return run;
}

// An importer that has libraries of the names the FMU's have loaded first
// (its own SUNDIALS, its own libqelvox.so, each ending the process when
// called): the FMUs bind their own. Two FMUs and a second copy of one in
// that process each have a stand-in host of their own, and each drains as
// it does alone.
struct ForeignCase {
  const char* name;
  std::vector<std::string> preloads;
};

class FmuForeignHost : public testing::TestWithParam<ForeignCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, FmuForeignHost,
                         testing::Values(ForeignCase{"nothing_preloaded", {}},
                                         ForeignCase{"own_qelvox", {VORSA_FAKE_QELVOX}},
                                         ForeignCase{"own_sundials", {VORSA_FAKE_SUNDIALS}},
                                         ForeignCase{"both", {VORSA_FAKE_SUNDIALS, VORSA_FAKE_QELVOX}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FmuForeignHost, BindsItsOwnLibrariesAndItsOwnStandInHost) {
  const std::string one = fmu_of("dolvy_module", 3), two = fmu_of("dolvy2_module", 3);
  auto alone = [](const std::string& fmu) {
    const auto run = run_process({VORSA_FMU_FOREIGN_HOST, fmu});
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output.substr(0, run.output.find('\n') + 1);
  };
  const std::string level_one = alone(one), level_two = alone(two);
  std::vector<std::string> args{VORSA_FMU_FOREIGN_HOST};
  for (const auto& lib : GetParam().preloads) args.insert(args.end(), {"--preload", lib});
  args.insert(args.end(), {one, one, two});
  const auto run = run_process(args);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_EQ(run.output, level_one + level_one + level_two + "stand-in hosts 3\n");
}

// Logging off logs nothing; on, only the categories that are on (all of
// them when none is named): an empty tank's event is logEvents, a refused
// call logStatusError.
struct LoggingCase {
  const char* name;
  int version;
  bool logging_on;                      // at instantiation
  std::optional<bool> set_debug;        // fmi*SetDebugLogging's loggingOn, when it is called
  std::vector<const char*> categories;  // and its categories
  bool events, errors;                  // which are logged
};

class FmuLogging : public testing::TestWithParam<LoggingCase> {};
INSTANTIATE_TEST_SUITE_P(
    Fmu, FmuLogging,
    testing::Values(LoggingCase{"fmi2_off", 2, false, {}, {}, false, false},
                    LoggingCase{"fmi2_on", 2, true, {}, {}, true, true},
                    LoggingCase{"fmi2_errors_only", 2, true, true, {"logStatusError"}, false, true},
                    LoggingCase{"fmi2_events_only", 2, false, true, {"logEvents"}, true, false},
                    LoggingCase{"fmi2_switched_off", 2, true, false, {}, false, false},
                    LoggingCase{"fmi3_off", 3, false, {}, {}, false, false},
                    LoggingCase{"fmi3_errors_only", 3, true, true, {"logStatusError"}, false, true},
                    LoggingCase{"fmi3_events_only", 3, false, true, {"logEvents"}, true, false},
                    LoggingCase{"fmi3_all_named", 3, false, true, {}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FmuLogging, OnlyTheCategoriesThatAreOn) {
  const auto& c = GetParam();
  LoadedFmu fmu(fmu_of("dolvy_module", c.version));
  const auto& d = fmu.description();
  const auto p = physics_of("dolvy_module");
  const double h0 = 0.5, k = *d.variable(p.opening).start / *d.variable(p.tank).start *
                             std::sqrt(*d.variable(p.gravity).start / 2.0);
  const double stop = std::sqrt(h0) / k + 2.0;
  const fmi3ValueReference wrong = 999999;
  double value = 0.0;
  Log* log = nullptr;
  std::unique_ptr<Instance3> m3;
  std::unique_ptr<Instance2> m2;
  if (c.version == 3) {
    m3 = std::make_unique<Instance3>(fmu, false, nullptr, c.logging_on);
    ASSERT_NE(m3->instance, nullptr);
    if (c.set_debug) {
      ASSERT_EQ(fmu.fmi3().fmi3SetDebugLogging(m3->instance, *c.set_debug, c.categories.size(), c.categories.data()),
                fmi3OK);
    }
    ASSERT_EQ(m3->set("level", h0), fmi3OK);
    ASSERT_EQ(m3->initialize(), fmi3OK);
    EXPECT_EQ(run_model_exchange(me_calls(*m3), stop, 0.05).events, 1);
    EXPECT_EQ(fmu.fmi3().fmi3GetFloat64(m3->instance, &wrong, 1, &value, 1), fmi3Error);
    log = &m3->log;
  } else {
    m2 = std::make_unique<Instance2>(fmu, fmi2ModelExchange, c.logging_on);
    ASSERT_NE(m2->c, nullptr);
    if (c.set_debug) {
      ASSERT_EQ(fmu.fmi2().fmi2SetDebugLogging(m2->c, *c.set_debug ? fmi2True : fmi2False, c.categories.size(),
                                               c.categories.data()),
                fmi2OK);
    }
    ASSERT_EQ(m2->set("level", h0), fmi2OK);
    ASSERT_EQ(fmu.fmi2().fmi2EnterInitializationMode(m2->c), fmi2OK);
    ASSERT_EQ(fmu.fmi2().fmi2ExitInitializationMode(m2->c), fmi2OK);
    EXPECT_EQ(run_model_exchange(me_calls(*m2), stop, 0.05).events, 1);
    EXPECT_EQ(fmu.fmi2().fmi2GetReal(m2->c, &wrong, 1, &value), fmi2Error);
    log = &m2->log;
  }
  bool events = false, errors = false;
  for (const auto& r : log->records) {
    events = events || r.category == "logEvents";
    errors = errors || r.category == "logStatusError";
  }
  EXPECT_EQ(events, c.events) << log->all();
  EXPECT_EQ(errors, c.errors) << log->all();
  EXPECT_EQ(log->records.empty(), !c.events && !c.errors) << log->all();
}

#ifdef VORSA_HOSTILE_DIR
// vorsa fmu reads the module contained, as every command does: a module
// that crashes, hangs or ends the process while it is read ends the export
// with exit status 3, the phase named, and no file written.
struct HostileCase {
  const char* module;  // tests/tools/hostile's builds
  const char* words;
};

const HostileCase hostile_cases[] = {
    {"crash_builder", "crashed with SIGSEGV (Segmentation fault) in its builder"},
    {"hang_setup", "setup did not return within 1 s"},
    {"exit_callback", "ended the process with exit status 0 in a callback"},
    {"crash_cleanup", "in its cleanup"},
};

class HostileExport : public testing::TestWithParam<HostileCase> {};
INSTANTIATE_TEST_SUITE_P(Fmu, HostileExport, testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.module); });

TEST_P(HostileExport, EndsWithExitStatus3AndWritesNothing) {
  const fs::path out = fs::path(testing::TempDir()) / (std::string("hostile_") + GetParam().module + ".fmu");
  fs::remove(out);
  const auto run =
      vorsa::test::run_vorsa({"fmu", std::string(VORSA_HOSTILE_DIR) + "/hostile_" + GetParam().module + ".so",
                              "--output-file", out.string(), "--param", "S=1", "--timeout", "1"});
  EXPECT_EQ(run.status, 3) << vorsa::test::show(run);
  EXPECT_NE(run.err.find(GetParam().words), std::string::npos) << vorsa::test::show(run);
  EXPECT_FALSE(fs::exists(out));
}
#endif

}  // namespace
}  // namespace vorsa::fmu_test
