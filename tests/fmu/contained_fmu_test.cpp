// Contained FMUs (vorsa fmu --contained), loaded by the tests' importer from
// the archive alone: the module runs in a child process, so a module that
// crashes, hangs or exits in a callback makes the FMI call an error, logged
// with the phase, and this process (the importer) goes on, frees the
// instance and makes another. And a contained FMU computes what the
// in-process one does, bit for bit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "importer.h"
#include "run_vorsa.h"
#include "vorsa_fmu_list.h"

namespace vorsa::fmu_test {
namespace {

namespace fs = std::filesystem;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// What an FMI 3.0 instance gives along a Co-Simulation run (with an inflow
// change and a state restored) and a Model Exchange run (explicit Euler
// through the derivatives, the event indicator and the directional
// derivative), every value as its bits.
std::vector<std::uint64_t> trace3(const LoadedFmu& fmu, bool co_simulation) {
  const auto& api = fmu.fmi3();
  Log log;
  const char* token = fmu.description().token.c_str();
  auto* i = co_simulation ? api.fmi3InstantiateCoSimulation("c", token, nullptr, false, true, false, false, nullptr, 0,
                                                            &log, log3, nullptr)
                          : api.fmi3InstantiateModelExchange("c", token, nullptr, false, true, &log, log3);
  EXPECT_NE(i, nullptr) << log.all();
  if (!i) return {};
  std::vector<std::uint64_t> out;
  const fmi3ValueReference level = fmu.reference("level"), flow = fmu.reference("flow"),
                           derivative = fmu.reference("der(level)");
  fmi3ValueReference inflow = 0;  // the first inflow
  for (const auto& v : fmu.description().variables)
    if (v.causality == "input" && inflow == 0) inflow = v.reference;
  const auto record = [&](fmi3ValueReference vr) {
    double v = 0.0;
    EXPECT_EQ(api.fmi3GetFloat64(i, &vr, 1, &v, 1), fmi3OK) << log.all();
    out.push_back(bits(v));
  };
  EXPECT_EQ(api.fmi3EnterInitializationMode(i, false, 0.0, 0.0, true, 40.0), fmi3OK) << log.all();
  EXPECT_EQ(api.fmi3ExitInitializationMode(i), fmi3OK) << log.all();
  if (co_simulation) {
    double t = 0.0;
    fmi3FMUState saved = nullptr;
    for (int k = 0; k < 60; ++k) {
      if (k == 20) {
        const double q = 0.003;
        EXPECT_EQ(api.fmi3SetFloat64(i, &inflow, 1, &q, 1), fmi3OK);
        EXPECT_EQ(api.fmi3GetFMUState(i, &saved), fmi3OK) << log.all();
      }
      if (k == 40) {
        EXPECT_EQ(api.fmi3SetFMUState(i, saved), fmi3OK) << log.all();
        t = 20 * 0.25;
      }
      fmi3Boolean event = false, terminate = false, early = false;
      double last = 0.0;
      EXPECT_EQ(api.fmi3DoStep(i, t, 0.25, true, &event, &terminate, &early, &last), fmi3OK) << log.all();
      t = last;
      record(level);
      record(flow);
    }
    EXPECT_EQ(api.fmi3FreeFMUState(i, &saved), fmi3OK);
  } else {
    EXPECT_EQ(api.fmi3EnterContinuousTimeMode(i), fmi3OK) << log.all();
    double h = 0.0;
    EXPECT_EQ(api.fmi3GetContinuousStates(i, &h, 1), fmi3OK);
    const double dt = 0.05;
    for (int k = 0; k < 200 && h > 0.0; ++k) {
      EXPECT_EQ(api.fmi3SetTime(i, k * dt), fmi3OK);
      EXPECT_EQ(api.fmi3SetContinuousStates(i, &h, 1), fmi3OK) << log.all();
      double d = 0.0, z = 0.0, sensitivity = 0.0;
      const double seed = 1.0;
      EXPECT_EQ(api.fmi3GetContinuousStateDerivatives(i, &d, 1), fmi3OK) << log.all();
      EXPECT_EQ(api.fmi3GetEventIndicators(i, &z, 1), fmi3OK) << log.all();
      EXPECT_EQ(api.fmi3GetDirectionalDerivative(i, &derivative, 1, &level, 1, &seed, 1, &sensitivity, 1), fmi3OK)
          << log.all();
      record(flow);
      out.insert(out.end(), {bits(d), bits(z), bits(sensitivity)});
      h += dt * d;
    }
  }
  api.fmi3FreeInstance(i);
  return out;
}

// The same for FMI 2.0: a Co-Simulation run and Model Exchange's Euler.
std::vector<std::uint64_t> trace2(const LoadedFmu& fmu, bool co_simulation) {
  const auto& api = fmu.fmi2();
  Log log;
  fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
  auto* c = api.fmi2Instantiate("c", co_simulation ? fmi2CoSimulation : fmi2ModelExchange,
                                fmu.description().token.c_str(), "", &callbacks, fmi2False, fmi2True);
  EXPECT_NE(c, nullptr) << log.all();
  if (!c) return {};
  std::vector<std::uint64_t> out;
  const fmi2ValueReference level = fmu.reference("level"), flow = fmu.reference("flow");
  const auto record = [&](fmi2ValueReference vr) {
    double v = 0.0;
    EXPECT_EQ(api.fmi2GetReal(c, &vr, 1, &v), fmi2OK) << log.all();
    out.push_back(bits(v));
  };
  EXPECT_EQ(api.fmi2SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2True, 40.0), fmi2OK);
  EXPECT_EQ(api.fmi2EnterInitializationMode(c), fmi2OK) << log.all();
  EXPECT_EQ(api.fmi2ExitInitializationMode(c), fmi2OK) << log.all();
  if (co_simulation) {
    for (int k = 0; k < 40; ++k) {
      EXPECT_EQ(api.fmi2DoStep(c, k * 0.5, 0.5, fmi2True), fmi2OK) << log.all();
      record(level);
      record(flow);
    }
  } else {
    EXPECT_EQ(api.fmi2EnterContinuousTimeMode(c), fmi2OK) << log.all();
    double h = 0.0;
    EXPECT_EQ(api.fmi2GetContinuousStates(c, &h, 1), fmi2OK);
    for (int k = 0; k < 200 && h > 0.0; ++k) {
      EXPECT_EQ(api.fmi2SetContinuousStates(c, &h, 1), fmi2OK) << log.all();
      double d = 0.0;
      EXPECT_EQ(api.fmi2GetDerivatives(c, &d, 1), fmi2OK) << log.all();
      record(flow);
      out.push_back(bits(d));
      h += 0.05 * d;
    }
  }
  api.fmi2FreeInstance(c);
  return out;
}

TEST(ContainedFmu, GivesTheInProcessFmusBits) {
  ASSERT_EQ(std::size(vorsa::fmu_list::contained_fmus), std::size(vorsa::fmu_list::fmus));
  for (std::size_t k = 0; k < std::size(vorsa::fmu_list::fmus); ++k) {
    const auto& here = vorsa::fmu_list::fmus[k];
    const auto& contained = vorsa::fmu_list::contained_fmus[k];
    SCOPED_TRACE(fmt::format("{} FMI {}", contained.module, contained.version));
    ASSERT_EQ(std::string(here.module), contained.module);
    const LoadedFmu a(here.path), b(contained.path);
    ASSERT_TRUE(fs::exists(b.directory() / "binaries" / (contained.version == 3 ? "x86_64-linux" : "linux64") /
                           "vorsa_fmu_child"));
    for (const bool co_simulation : {true, false}) {
      const auto expected = contained.version == 3 ? trace3(a, co_simulation) : trace2(a, co_simulation);
      const auto got = contained.version == 3 ? trace3(b, co_simulation) : trace2(b, co_simulation);
      EXPECT_GT(expected.size(), 40u);
      EXPECT_EQ(got, expected) << (co_simulation ? "Co-Simulation" : "Model Exchange");
    }
  }
}

// Instances on two threads at once, each with its own child, give what one
// gives alone.
TEST(ContainedFmu, InstancesOnTwoThreadsGiveWhatOneGivesAlone) {
  const LoadedFmu fmu(vorsa::fmu_list::contained_fmus[0].path);
  const auto alone = trace3(fmu, true);
  std::vector<std::uint64_t> a, b;
  std::thread one([&] { a = trace3(fmu, true); });
  std::thread two([&] { b = trace3(fmu, false); });
  one.join();
  two.join();
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, trace3(fmu, false));
}

// The importer's floating-point control state is the one the module's
// calls run under, in the child as in the importer's process: under
// rounding toward zero the contained FMU gives the in-process FMU's bits,
// which are not those of the default rounding.
TEST(ContainedFmu, ComputesUnderTheImportersRounding) {
  const auto& here = vorsa::fmu_list::fmus[0];
  const auto& contained = vorsa::fmu_list::contained_fmus[0];
  const LoadedFmu a(here.path), b(contained.path);
  const auto trace = [](const LoadedFmu& fmu) {
    return fmu.description().fmi_version == "3.0" ? trace3(fmu, false) : trace2(fmu, false);
  };
  const auto nearest = trace(a);
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  const auto expected = trace(a);
  const auto got = trace(b);
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(mode, FE_TOWARDZERO);  // and the importer's state is as it set it
  EXPECT_NE(expected, nearest);
  EXPECT_EQ(got, expected);
}

#ifdef VORSA_HOSTILE_DIR
// The hostile modules whose callbacks crash, spin or _exit(0) at levels from
// 0.25 to 0.35, made contained with a limit of 1 s a call: a drain from 1 m
// reaches them within a few steps.
struct HostileCallback {
  const char* module;
  int version;
  bool co_simulation;
  const char* words;
};

const HostileCallback hostile_callbacks[] = {
    {"crash_at_level", 3, true, "DoStep: the module crashed with SIGSEGV (Segmentation fault) in a callback"},
    {"spin_at_level", 3, true, "DoStep: a callback of the module did not return within 1 s"},
    {"exit_at_level", 3, true, "DoStep: the module ended the process with exit status 0 in a callback"},
    {"crash_at_level", 3, false,
     "GetContinuousStateDerivatives: the module crashed with SIGSEGV (Segmentation fault) in a callback"},
    {"exit_at_level", 2, true, "DoStep: the module ended the process with exit status 0 in a callback"},
    {"spin_at_level", 2, false, "GetContinuousStateDerivatives: a callback of the module did not return within 1 s"},
};

class ContainedHostile : public testing::TestWithParam<HostileCallback> {};
INSTANTIATE_TEST_SUITE_P(Fmu, ContainedHostile, testing::ValuesIn(hostile_callbacks), [](const auto& info) {
  return fmt::format("{}_fmi{}_{}", info.param.module, info.param.version, info.param.co_simulation ? "cs" : "me");
});

// One instance driven towards the level the module misbehaves at: the
// status of the first call that is not OK (OK when none), and whether the
// instance could be freed. Model Exchange asks the derivative at 0.3 m.
struct Outcome {
  int status = 0;
  std::string log;
};

Outcome drive3(const LoadedFmu& fmu, bool co_simulation, bool to_the_level) {
  const auto& api = fmu.fmi3();
  Log log;
  const char* token = fmu.description().token.c_str();
  auto* i = co_simulation ? api.fmi3InstantiateCoSimulation("h", token, nullptr, false, true, false, false, nullptr, 0,
                                                            &log, log3, nullptr)
                          : api.fmi3InstantiateModelExchange("h", token, nullptr, false, true, &log, log3);
  EXPECT_NE(i, nullptr) << log.all();
  if (!i) return {-1, log.all()};
  Outcome o;
  EXPECT_EQ(api.fmi3EnterInitializationMode(i, false, 0.0, 0.0, true, 20.0), fmi3OK) << log.all();
  EXPECT_EQ(api.fmi3ExitInitializationMode(i), fmi3OK) << log.all();
  if (co_simulation) {
    double t = 0.0;
    for (int k = 0; k < (to_the_level ? 40 : 2) && o.status == fmi3OK; ++k) {
      fmi3Boolean event = false, terminate = false, early = false;
      o.status = api.fmi3DoStep(i, t, 0.1, true, &event, &terminate, &early, &t);
    }
  } else {
    EXPECT_EQ(api.fmi3EnterContinuousTimeMode(i), fmi3OK) << log.all();
    const double h = to_the_level ? 0.3 : 0.9;
    double d = 0.0;
    o.status = api.fmi3SetContinuousStates(i, &h, 1);
    if (o.status == fmi3OK) o.status = api.fmi3GetContinuousStateDerivatives(i, &d, 1);
  }
  if (o.status != fmi3OK) {
    // Gone: every call but Reset and freeing is an error, and Reset makes
    // the instance anew.
    double v = 0.0;
    const fmi3ValueReference level = fmu.reference("level");
    EXPECT_EQ(api.fmi3GetFloat64(i, &level, 1, &v, 1), fmi3Error);
    EXPECT_EQ(api.fmi3Reset(i), fmi3OK) << log.all();
    EXPECT_EQ(api.fmi3EnterInitializationMode(i, false, 0.0, 0.0, true, 20.0), fmi3OK) << log.all();
  }
  api.fmi3FreeInstance(i);
  o.log = log.all();
  return o;
}

Outcome drive2(const LoadedFmu& fmu, bool co_simulation, bool to_the_level) {
  const auto& api = fmu.fmi2();
  Log log;
  fmi2CallbackFunctions callbacks{log2, nullptr, nullptr, nullptr, &log};
  auto* c = api.fmi2Instantiate("h", co_simulation ? fmi2CoSimulation : fmi2ModelExchange,
                                fmu.description().token.c_str(), "", &callbacks, fmi2False, fmi2True);
  EXPECT_NE(c, nullptr) << log.all();
  if (!c) return {-1, log.all()};
  Outcome o;
  EXPECT_EQ(api.fmi2SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2True, 20.0), fmi2OK);
  EXPECT_EQ(api.fmi2EnterInitializationMode(c), fmi2OK) << log.all();
  EXPECT_EQ(api.fmi2ExitInitializationMode(c), fmi2OK) << log.all();
  if (co_simulation) {
    for (int k = 0; k < (to_the_level ? 40 : 2) && o.status == fmi2OK; ++k)
      o.status = api.fmi2DoStep(c, k * 0.1, 0.1, fmi2True);
  } else {
    EXPECT_EQ(api.fmi2EnterContinuousTimeMode(c), fmi2OK) << log.all();
    const double h = to_the_level ? 0.3 : 0.9;
    double d = 0.0;
    o.status = api.fmi2SetContinuousStates(c, &h, 1);
    if (o.status == fmi2OK) o.status = api.fmi2GetDerivatives(c, &d, 1);
  }
  api.fmi2FreeInstance(c);
  o.log = log.all();
  return o;
}

// A module whose every callback sends SIGKILL to the importer's process and
// to its group reaches neither: its child runs under the seccomp filter that
// keeps its signals in its own group, and the steps go on.
TEST(ContainedFmu, AModuleCannotSignalItsImporter) {
  const fs::path fmu_file = fs::path(testing::TempDir()) / "contained_kill_callback.fmu";
  const auto made =
      vorsa::test::run_vorsa({"fmu", std::string(VORSA_HOSTILE_DIR) + "/hostile_kill_callback.so", "--contained",
                              "--no-check", "--param", "S=1", "--level0", "1", "--output-file", fmu_file.string()});
  ASSERT_EQ(made.status, 0) << vorsa::test::show(made);
  // Set before the FMU is loaded: its model binary's own C library takes the
  // environment then, and hands it to the child.
  ::setenv("HOSTILE_TARGET_PID", std::to_string(::getpid()).c_str(), 1);
  const LoadedFmu fmu(fmu_file);
  const auto run = drive3(fmu, true, false);
  ::unsetenv("HOSTILE_TARGET_PID");
  EXPECT_EQ(run.status, fmi3OK) << run.log;
}

TEST_P(ContainedHostile, TheCallIsAnErrorAndTheImporterGoesOn) {
  const auto& c = GetParam();
  const fs::path fmu_file = fs::path(testing::TempDir()) / fmt::format("contained_{}_{}.fmu", c.module, c.version);
  const auto made =
      vorsa::test::run_vorsa({"fmu", std::string(VORSA_HOSTILE_DIR) + "/hostile_" + c.module + ".so", "--contained",
                              "--timeout", "1", "--no-check", "--param", "S=1", "--level0", "1", "--fmi-version",
                              std::to_string(c.version), "--output-file", fmu_file.string()});
  ASSERT_EQ(made.status, 0) << vorsa::test::show(made);
  const LoadedFmu fmu(fmu_file);
  // Its documentation states the limit it was made with.
  EXPECT_NE(vorsa::test::read_text(fmu.directory() / "documentation" / "index.html").find("may take at most 1 s"),
            std::string::npos);
  const auto drive = [&](bool to_the_level) {
    return c.version == 3 ? drive3(fmu, c.co_simulation, to_the_level) : drive2(fmu, c.co_simulation, to_the_level);
  };
  const auto failed = drive(true);
  EXPECT_EQ(failed.status, c.version == 3 ? static_cast<int>(fmi3Error) : static_cast<int>(fmi2Error)) << failed.log;
  EXPECT_NE(failed.log.find(c.words), std::string::npos) << failed.log;
  // This process lives on, and a new instance runs where the module behaves.
  const auto again = drive(false);
  EXPECT_EQ(again.status, 0) << again.log;
  // No child is left behind: every one was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}
#endif

}  // namespace
}  // namespace vorsa::fmu_test
