// vorsa solve and vorsa simulate as a user runs them: the built binary, its
// output, its files and its exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "module_table.h"
#include "run_vorsa.h"

extern char** environ;

namespace vorsa::test {
namespace {

namespace fs = std::filesystem;

class VorsaCli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("vorsa_cli_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
            std::to_string(getpid()));  // runs of other builds may share the temporary directory
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string module(const std::string& name) { return known_module(name).path; }

  // A draining Vorsa.dolvy: area 0.01, g 9.81, tank area 1; a parameter
  // `rest` gives with --param takes the place of its default (a name is
  // given once).
  static std::vector<std::string> dolvy(std::vector<std::string> rest) {
    std::vector<std::string> args{module("dolvy_module")};
    for (const std::string assignment : {"Sodtok=0.01", "g=9.81", "Sdolvy=1"}) {
      const std::string name = assignment.substr(0, assignment.find('=') + 1);
      bool given = false;
      for (std::size_t i = 0; i + 1 < rest.size(); ++i)
        if (rest[i] == "--param" && rest[i + 1].starts_with(name)) given = true;
      if (!given) args.insert(args.end(), {"--param", assignment});
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  fs::path dir_;
};

TEST_F(VorsaCli, SolveFindsTheFlowAndPrintsTheIterations) {
  auto args = dolvy({"--var", "4=2"});
  args.insert(args.begin(), "solve");
  const auto r = run_vorsa(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("iteration"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("converged after"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("flow = 0.0626418390534633"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("residual = "), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;

  args.push_back("--json");
  const auto j = run_vorsa(args);
  ASSERT_EQ(j.status, 0) << j.err;
  const auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["unknown"], "flow");
  EXPECT_EQ(doc["variable"], 6);
  EXPECT_TRUE(doc["converged"].get<bool>());
  EXPECT_NEAR(doc["value"].get<double>(), 0.01 * std::sqrt(2 * 9.81 * 2), 1e-15);
  EXPECT_EQ(doc["iterations"].get<long>() + 1, static_cast<long>(doc["trace"].size()));
}

// A module whose builder turns on flush-to-zero and denormals-are-zero
// changes nothing the tool reads or computes: every number is read before
// the module runs, and the host puts its own state back after each call. A
// subnormal level is read as written (not refused as too small), and every
// command prints what it prints for the module without the fault.
TEST_F(VorsaCli, AModuleThatFlushesSubnormalsToZeroChangesNoInputOrResult) {
  const std::vector<std::vector<std::string>> commands = {
      {"eval", "--bits", "--var", "4=5e-324", "--var", "6=0x1p-1070"},
      {"eval", "--json", "--param", "IN.bulk=5e-324", "--var", "4=2"},
      {"solve", "--var", "4=2.5e-320"},
      {"solve", "--for", "level", "--var", "6=1e-300"},
      {"simulate", "--level0", "1e-310", "--stop-time", "1"},
  };
  for (const auto& command : commands) {
    auto run = [&](const std::string& name) {
      auto args = dolvy(std::vector<std::string>(command.begin() + 1, command.end()));
      args[0] = name;
      args.insert(args.begin(), command[0]);
      return run_vorsa(args);
    };
    auto broken = run(BROKEN_FLUSH_TO_ZERO_PATH);
    const auto fine = run(module("dolvy_module"));
    for (auto* text : {&broken.out, &broken.err})  // the text names the module's file
      for (std::size_t at; (at = text->find(BROKEN_FLUSH_TO_ZERO_PATH)) != std::string::npos;)
        text->replace(at, std::string_view(BROKEN_FLUSH_TO_ZERO_PATH).size(), module("dolvy_module"));
    std::string line;
    for (const auto& a : command) line += " " + a;
    EXPECT_EQ(broken.status, fine.status) << line << "\n" << broken.err;
    EXPECT_EQ(broken.err, fine.err) << line;
    EXPECT_EQ(broken.out, fine.out) << line;
    EXPECT_EQ(broken.err.find("too small"), std::string::npos) << line << "\n" << broken.err;
  }
  auto args = dolvy({"--bits", "--var", "4=5e-324"});
  args[0] = BROKEN_FLUSH_TO_ZERO_PATH;
  args.insert(args.begin(), "eval");
  const auto eval = run_vorsa(args);
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_NE(eval.out.find("(0x0000000000000001)"), std::string::npos) << eval.out;
}

TEST_F(VorsaCli, SolveForTheLevelReadsParametersFromAFile) {
  const auto params = dir_ / "params.json";
  std::ofstream(params) << R"({"Sodtok": 0.01, "g": "9.81", "Sdolvy": 1})";
  const auto r = run_vorsa(
      {"solve", module("dolvy_module"), "--params", params.string(), "--var", "6=0.05", "--for", "level", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["unknown"], "level");
  EXPECT_NEAR(doc["value"].get<double>(), 0.05 * 0.05 / (2 * 9.81 * 0.01 * 0.01), 1e-14);
}

TEST_F(VorsaCli, SolveRefusesWhatTheAssertionRefuses) {
  // Every module, with an opening area of 0, with a g of 0, and with g not
  // given: the parameters not given are +0 on purpose, so that the
  // assertion, not the missing-parameter rule, must refuse them.
  for (const auto& known : known_modules())
    for (const auto& params :
         std::vector<std::vector<std::string>>{{known.opening_area_name() + "=0", known.gravity_name() + "=9.81"},
                                               {known.opening_area_name() + "=0.01", known.gravity_name() + "=0"},
                                               {known.opening_area_name() + "=0.01"}}) {
      const std::string name(known.name);
      std::vector<std::string> args{"solve", module(name), "--allow-missing", "--var",
                                    std::to_string(known_module(name).level) + "=1"};
      std::string given;
      for (const auto& p : params) {
        args.insert(args.end(), {"--param", p});
        given += " " + p;
      }
      SCOPED_TRACE(name + given);
      const auto r = run_vorsa(args);
      EXPECT_EQ(r.status, 1);
      const auto& a = known_module(name).assertion;
      EXPECT_NE(r.err.find("Input must be non zero"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("equation_language:matrix:NonZeroInputRequired"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string(known_module(name).qualified_name) + ":" + std::to_string(a.begin_line) + ":" +
                           std::to_string(a.begin_column)),
                std::string::npos)
          << r.err;
    }
}

TEST_F(VorsaCli, SolveUsageErrors) {
  const std::vector<std::vector<std::string>> cases{
      {"--for", "flow"},                  // the level is missing
      {"--var", "4=2", "--var", "99=1"},  // no such variable
      {"--var", "4=two"},
      {"--var", "4=2", "--for", "pressure"},
      {"--var", "4=2", "--param", "nonsense=1"},
  };
  for (const auto& c : cases) {
    auto args = dolvy(c);
    args.insert(args.begin(), "solve");
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c) << r.out;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
}

TEST_F(VorsaCli, SimulateWritesCsvAndPlot) {
  const auto csv = dir_ / "drain.csv", svg = dir_ / "drain.svg";
  auto args = dolvy({"--level0", "2", "--stop-time", "100", "--output-interval", "5", "--output-file", csv.string(),
                     "--plot", svg.string()});
  args.insert(args.begin(), "simulate");
  const auto r = run_vorsa(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("the tank ran empty at t = 63.855085"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wrote 14 rows"), std::string::npos) << r.out;
  const auto text = read_text(csv);
  EXPECT_EQ(text.rfind("time,level,flow\n0,2,0.06264183905346331\n5,", 0), 0u) << text;
  EXPECT_NE(read_text(svg).find("<svg"), std::string::npos);

  args.push_back("--json");
  const auto j = run_vorsa(args);
  ASSERT_EQ(j.status, 0) << j.err;
  const auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["stop_reason"], "empty");
  EXPECT_EQ(doc["rows"], 14);
  EXPECT_NEAR(doc["end_time"].get<double>(), 100 * std::sqrt(2 * 2 / 9.81), 1e-6);
}

TEST_F(VorsaCli, SimulateToTheStopTimeWithTwoInflows) {
  const auto r = run_vorsa({"simulate", module("dolvy2_module"), "--param", "Sodtok=0.01", "--param", "g=9.81",
                            "--param", "Sdolvy=2", "--level0", "0.5", "--inflow", "0.01", "--inflow", "0.02",
                            "--stop-time", "10", "--output-file", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 102u);  // header, t = 0, 0.1, ..., 10
  EXPECT_EQ(lines[0], "time,level,flow");
  EXPECT_EQ(lines.back().rfind("10,", 0), 0u) << lines.back();
}

TEST_F(VorsaCli, SimulateUsageErrors) {
  const std::vector<std::vector<std::string>> cases{
      {"--level0", "-1", "--stop-time", "10"},
      {"--level0", "1", "--stop-time", "0"},
      {"--level0", "1", "--stop-time", "-3"},
      {"--level0", "1", "--stop-time", "10", "--output-interval", "0"},
      {"--level0", "1", "--stop-time", "10", "--output-interval", "-1"},
      {"--level0", "1", "--stop-time", "10", "--params", "/nonexistent/params.json"},
      {"--level0", "1", "--stop-time", "10", "--inflow", "1", "--inflow", "2"},  // Vorsa.dolvy has one inflow
      {"--level0", "1", "--stop-time", "10", "--output-file", "/nonexistent/out.csv"},
      {"--level0", "1", "--stop-time", "10", "--plot", "/nonexistent/out.svg"},
      {"--stop-time", "10"},
  };
  for (const auto& c : cases) {
    auto args = dolvy(c);
    args.insert(args.begin(), "simulate");
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c) << r.out;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
  const auto three =
      run_vorsa({"simulate", module("dolvy2_module"), "--param", "Sodtok=0.01", "--param", "g=9.81", "--param",
                 "Sdolvy=1", "--level0", "1", "--stop-time", "10", "--inflow", "1", "--inflow", "2", "--inflow", "3"});
  EXPECT_EQ(three.status, 2);
  EXPECT_NE(three.err.find("Vorsa.dolvy2 has 2 inflows"), std::string::npos) << three.err;
}

// What has no physical meaning, or cannot be integrated in doubles, is
// refused before integrating, naming the value.
TEST_F(VorsaCli, RefusesWhatHasNoPhysicalMeaning) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* words;
  };
  const std::vector<Case> cases{
      {"simulate", {"--param", "Sdolvy=-1"}, "parameter Sdolvy is -1"},
      {"simulate", {"--param", "Sodtok=-0.01"}, "parameter Sodtok is -0.01"},
      {"simulate", {"--param", "g=-9.81"}, "parameter g is -9.81"},
      {"simulate", {"--param", "Sodtok=nan"}, "parameter Sodtok is nan"},
      {"simulate", {"--param", "Sdolvy=inf"}, "parameter Sdolvy is inf"},
      {"simulate", {"--param", "IN.density=nan"}, "parameter IN.density is nan"},
      {"simulate", {"--param", "Sdolvy=1e-300"}, "the tank's area 1e-300 is too small"},
      {"simulate", {"--rtol", "1e-300"}, "relative tolerance must lie between 1e-12 and 0.001, not 1e-300"},
      {"simulate", {"--rtol", "5e-13"}, "relative tolerance must lie between 1e-12 and 0.001, not 5e-13"},
      {"simulate", {"--rtol", "0.5"}, "not 0.5"},
      {"simulate", {"--level0", "1e-300"}, "the initial level 1e-300 is outside"},
      {"simulate", {"--stop-time", "1e-300"}, "the stop time 1e-300 is outside"},
      {"simulate", {"--output-interval", "1e-12"}, "1e+13 rows"},
      {"simulate", {"--param", "Sodtok=1e-82"}, "the module's arithmetic underflows for this opening and g"},
      {"simulate", {"--param", "g=1e-200"}, "the module's arithmetic underflows for this opening and g"},
      {"simulate", {"--param", "Sodtok=1e-80", "--level0", "1e-150"}, "the module's arithmetic is subnormal here"},
      {"solve", {"--param", "g=-9.81"}, "parameter g is -9.81"},
      {"solve", {"--param", "Sodtok=nan"}, "parameter Sodtok is nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::vector<std::string> args{c.command};
    for (const auto& a : dolvy(c.args)) args.push_back(a);
    // Later options win: the case's value replaces the default one.
    for (const auto& [option, value] :
         std::vector<std::pair<std::string, std::string>>{{"--level0", "1"}, {"--stop-time", "10"}, {"--var", "4=1"}}) {
      if (std::find(c.args.begin(), c.args.end(), option) != c.args.end()) continue;
      if ((option == "--var") != (std::string(c.command) == "solve")) continue;
      args.insert(args.end(), {option, value});
    }
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
}

// Exit 1, "not converged" with the reason: a level with no real flow, a
// level from a flow whose square is subnormal (q²/(2·g·A²) = 5.1e-308, which
// the module computes from a flow² of 1e-310 with 44 bits) or underflows (a
// level of 0 for 5.1e-318), a flow from a subnormal level, and a start 2^200
// above the root.
TEST_F(VorsaCli, SolveSaysNotConverged) {
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const std::vector<Case> cases{
      {{"--var", "4=-1"}, "error: not converged: the residual did not change sign"},
      {{"--for", "level", "--var", "6=1e-155"}, "error: not converged: the module's arithmetic is subnormal here"},
      {{"--for", "level", "--var", "6=1e-160"}, "error: not converged: the module's arithmetic is subnormal here"},
      {{"--var", "4=1e-310"}, "error: not converged: the module's arithmetic is subnormal here"},
      {{"--var", "4=1e-318", "--var", "6=1e-155"}, "error: not converged: the module's arithmetic is subnormal here"},
      {{"--var", "4=2", "--var", "6=0x1.0094baa188e3ep+196"}, "times the root near 0.0626418390534633"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto args = dolvy(c.args);
    args.insert(args.begin(), "solve");
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("not converged after"), std::string::npos) << r.out;
  }
}

// The README's drain at the smallest tolerances empties where Torricelli
// says, within the precision stated; a positive inflow too small to see
// touches down and says so, running to the stop time.
TEST_F(VorsaCli, SimulateAtTheEdges) {
  const double drain = 100 * std::sqrt(2 * 2 / 9.81);
  for (const char* rtol : {"1e-12", "3e-12"}) {
    auto args = dolvy({"--level0", "2", "--stop-time", "100", "--rtol", rtol, "--json"});
    args.insert(args.begin(), "simulate");
    const auto r = run_vorsa(args);
    ASSERT_EQ(r.status, 0) << rtol << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["stop_reason"], "empty");
    EXPECT_LE(std::fabs(doc["end_time"].get<double>() - drain), doc["root_precision"].get<double>()) << rtol;
  }
  auto args = dolvy({"--level0", "1", "--inflow", "1e-32", "--stop-time", "100"});
  args.insert(args.begin(), "simulate");
  const auto r = run_vorsa(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stopped at the stop time t = 100"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: the inflow 1e-32 is below the flow's resolution"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("final: level 5.09683995922528e-62, flow 1e-32"), std::string::npos) << r.out;
}

// Three million rows stream to the file, or to stdout: the tool's peak
// memory stays far below what holding them would take (108 MB). One process
// a case: a child's peak memory starts from its parent's at the spawn.
class LongRun : public VorsaCli, public testing::WithParamInterface<bool> {};

TEST_P(LongRun, StreamsInBoundedMemory) {
  const bool to_stdout = GetParam();
  const auto csv = dir_ / "long.csv";
  std::vector<std::string> args{"simulate"};
  for (const auto& a : dolvy({"--level0", "2", "--stop-time", "3", "--output-interval", "1e-6", "--output-file",
                              to_stdout ? "-" : csv.string(), "--timeout", "600"}))
    args.push_back(a);
  auto r = run_vorsa(args);
  EXPECT_EQ(r.status, 0) << r.err;
#ifndef VORSA_SANITIZE_BUILD  // the sanitizers' shadow memory and quarantine are not the tool's
  EXPECT_LT(r.peak_rss_kib, 60 * 1024) << "peak " << r.peak_rss_kib << " KiB";  // ru_maxrss is in KiB
#endif
  std::istringstream in(to_stdout ? std::move(r.out) : read_text(csv));
  std::size_t lines = 0;
  std::string line, last;
  while (std::getline(in, line)) {
    ++lines;
    last.swap(line);
  }
  EXPECT_EQ(lines, 3000002u);
  EXPECT_EQ(last.rfind("3,", 0), 0u) << last;
}

INSTANTIATE_TEST_SUITE_P(ToAFileOrStdout, LongRun, testing::Bool(),
                         [](const auto& info) { return info.param ? "stdout" : "file"; });

// solve refuses a level that is not finite before any work, naming it.
TEST_F(VorsaCli, SolveRefusesANonFiniteLevel) {
  const auto r = run_vorsa({"solve", module("dolvy_module"), "--param", "Sodtok=0.01", "--param", "g=9.81", "--param",
                            "Sdolvy=1", "--var", "4=inf", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the level must be finite, not inf"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// Output files are never lost or clobbered: refused before any work when
// they name an input, each other, a directory or a second stdout stream;
// written beside the target and renamed, so a failure or an interrupted run
// leaves the old file as it was and nothing beside it; every write checked.
TEST_F(VorsaCli, OutputFilesAreNeverLostOrClobbered) {
  const auto old_text = std::string("old contents\n");
  const auto csv = dir_ / "out.csv", params = dir_ / "params.json";
  std::ofstream(params) << R"({"IN.density": 1000})";
  const auto copy = dir_ / "module.so";
  fs::copy_file(module("dolvy_module"), copy);
  const auto dangling = dir_ / "dangling.svg";  // names a file not there yet
  fs::create_symlink("new.svg", dangling);
  struct Case {
    std::vector<std::string> outputs;  // options after the run's own
    int status;
    std::string words;  // in stderr; empty for success
  };
  const std::vector<Case> cases = {
      {{"--output-file", csv.string(), "--plot", csv.string()}, 2, "--plot and --output-file name the same file"},
      {{"--output-file", csv.string(), "--plot", (dir_ / "." / "out.csv").string()}, 2, "name the same file"},
      {{"--output-file", (dir_ / "new.svg").string(), "--plot", dangling.string()}, 2, "name the same file"},
      {{"--output-file", copy.string()}, 2, "names the input"},
      {{"--plot", params.string(), "--params", params.string()}, 2, "names the input"},
      {{"--output-file", dir_.string()}, 2, "is a directory"},
      {{"--plot", "-"}, 2, "stdout carries the report"},
      {{"--output-file", "/dev/full"}, 2, "cannot write '/dev/full': No space left on device"},
      {{"--plot", "/dev/full"}, 2, "cannot write '/dev/full': No space left on device"},
      {{"--output-file", (params / "out.csv").string()}, 2, "Not a directory"},
      // Stopped by the run's own time limit halfway through a long run.
      {{"--output-file", csv.string(), "--inflow", "0.05", "--stop-time", "1e6", "--output-interval", "1e-3",
        "--timeout", "0.3", "--run-timeout", "1.5"},
       3,
       "the run took longer than its limit of 1.5 s (--run-timeout; no single call into the module took 0.3 s)"},
  };
  for (const auto& c : cases) {
    std::ofstream(csv) << old_text;
    std::vector<std::string> args{"simulate", copy.string(), "--param",  "Sodtok=0.01", "--param",
                                  "g=9.81",   "--param",     "Sdolvy=1", "--level0",    "2"};
    if (std::find(c.outputs.begin(), c.outputs.end(), "--stop-time") == c.outputs.end())
      args.insert(args.end(), {"--stop-time", "20", "--output-interval", "5"});
    args.insert(args.end(), c.outputs.begin(), c.outputs.end());
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.outputs) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << testing::PrintToString(c.outputs) << r.err;
    EXPECT_TRUE(read_text(csv) == old_text) << testing::PrintToString(c.outputs);
    EXPECT_EQ(read_text(params), R"({"IN.density": 1000})");
    EXPECT_TRUE(fs::exists(copy) && fs::file_size(copy) == fs::file_size(module("dolvy_module")));
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".vorsa-"), std::string::npos) << "left behind: " << e.path();
    EXPECT_FALSE(fs::exists(dir_ / "new.svg"));
  }
  // A name with '%' is the name written: no family-file expansion.
  const auto percent = dir_ / "p%n.svg";
  const auto r =
      run_vorsa({"simulate", copy.string(), "--param", "Sodtok=0.01", "--param", "g=9.81", "--param", "Sdolvy=1",
                 "--level0", "2", "--stop-time", "20", "--plot", percent.string(), "--output-file", csv.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_text(percent).find("</svg>"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "p.svg"));
  EXPECT_EQ(read_text(csv).rfind("time,level,flow\n", 0), 0u);
}

// Time the tool spends on a reader that holds the rows back is neither the
// module's nor limited: rows on stdout into a reader that waits past ten
// times --timeout, and a run ten times --timeout long, both finish whole.
TEST_F(VorsaCli, ASlowReaderAndALongRunAreNotTheModules) {
  std::string line = "'" + std::string(vorsa_path()) + "' simulate";
  for (const auto& a : dolvy({"--level0", "2", "--inflow", "0.05", "--timeout", "0.05"})) line += " '" + a + "'";
  const std::vector<std::pair<std::string, std::string>> runs = {
      {" --stop-time 1000 --output-interval 0.01 --output-file - | (sleep 1.5; wc -l)", "100002"},
      {" --stop-time 2.5e4 --output-interval 1e-2 --output-file '" + (dir_ / "long.csv").string() + "' && wc -l < '" +
           (dir_ / "long.csv").string() + "'",
       "2500002"},
  };
  for (const auto& [tail, rows] : runs) {
    const std::string command = "set -o pipefail; " + line + tail;
    std::string out;
    FILE* p = ::popen(("bash -c \"" + command + "\" 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int w = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << tail << ": " << out;
    EXPECT_NE(out.find(rows), std::string::npos) << tail << ": " << out;
  }
}

// Where an output path leads: a symbolic link is followed to the file it
// names, which is replaced while the link stays a link; a name of the tool's
// own stdout is a stream (and refused beside --json, which also writes
// stdout); a FIFO without a reader is refused at once; a legal name near
// NAME_MAX is written as given.
TEST_F(VorsaCli, OutputPathsLeadWhereTheyName) {
  const std::string old_text = "old contents\n";
  const std::string csv_start = "time,level,flow\n0,2,0.06264183905346331\n5,";
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // makes what the case needs; returns the --output-file path
    std::vector<std::string> extra;
    int status;
    std::string words;  // in stderr; empty for success
    std::function<void(const VorsaRun&)> check;
  };
  const auto link = [&](const fs::path& at, const fs::path& to) {
    fs::create_symlink(to, at);
    return at.string();
  };
  const auto is_link_to = [](const fs::path& at, const fs::path& to) {
    return fs::is_symlink(fs::symlink_status(at)) && fs::read_symlink(at) == to;
  };
  std::vector<Case> cases = {
      {"a relative link to a file",
       [&] {
         std::ofstream(dir_ / "real.csv") << old_text;
         return link(dir_ / "link.csv", "real.csv");
       },
       {},
       0,
       "",
       [&](const VorsaRun&) {
         EXPECT_TRUE(is_link_to(dir_ / "link.csv", "real.csv"));
         EXPECT_EQ(read_text(dir_ / "real.csv").rfind(csv_start, 0), 0u);
       }},
      {"two links to a file not there yet, in another directory",
       [&] {
         fs::create_directories(dir_ / "sub");
         link(dir_ / "b", "sub/new.csv");
         return link(dir_ / "a", (dir_ / "b").string());
       },
       {},
       0,
       "",
       [&](const VorsaRun&) {
         EXPECT_TRUE(is_link_to(dir_ / "a", dir_ / "b"));
         EXPECT_TRUE(is_link_to(dir_ / "b", "sub/new.csv"));
         EXPECT_EQ(read_text(dir_ / "sub" / "new.csv").rfind(csv_start, 0), 0u);
         for (const auto& e : fs::directory_iterator(dir_ / "sub"))
           EXPECT_EQ(e.path().filename(), "new.csv") << "left behind: " << e.path();
       }},
      {"a loop of links",
       [&] {
         link(dir_ / "x", "y");
         return link(dir_ / "y", "x");
       },
       {},
       2,
       "Too many levels of symbolic links",
       {}},
      // Names of stdout of the test's own, like /dev/stdout: a tool that
      // replaced the name would replace nothing but the test's link.
      {"a link to /proc/self/fd/1: the rows on stdout, and nothing else",
       [&] { return link(dir_ / "stdout", "/proc/self/fd/1"); },
       {},
       0,
       "",
       [&](const VorsaRun& r) {
         EXPECT_EQ(r.out.rfind(csv_start, 0), 0u) << r.out;
         EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
         EXPECT_TRUE(is_link_to(dir_ / "stdout", "/proc/self/fd/1"));
       }},
      {"a link to /proc/self/fd/2: the rows on stderr, the report on stdout",
       [&] { return link(dir_ / "stderr", "/proc/self/fd/2"); },
       {},
       0,
       "",
       [&](const VorsaRun& r) {
         EXPECT_EQ(r.err.rfind(csv_start, 0), 0u) << r.err;
         EXPECT_NE(r.out.find("wrote 5 rows"), std::string::npos) << r.out;
       }},
      {"/proc/self/fd/1 beside --json",
       [] { return std::string("/proc/self/fd/1"); },
       {"--json"},
       2,
       "two outputs on one file",
       [](const VorsaRun& r) { EXPECT_EQ(r.out, ""); }},
      // "-" beside --json: the JSON form, its samples written as they come,
      // is the one the run prints without an output file.
      {"- beside --json",
       [] { return std::string("-"); },
       {"--json"},
       0,
       "",
       [&](const VorsaRun& r) {
         auto args = dolvy({"--level0", "2", "--stop-time", "20", "--output-interval", "5", "--json"});
         args.insert(args.begin(), "simulate");
         const auto held = run_vorsa(args);
         ASSERT_EQ(held.status, 0) << held.err;
         const auto streamed = nlohmann::json::parse(r.out);
         EXPECT_EQ(streamed, nlohmann::json::parse(held.out));
         EXPECT_EQ(streamed["samples"].size(), 5u);
         EXPECT_EQ(streamed["samples"][1], nlohmann::json::parse("[5, 1.6990533053854835, 0.05773683906455496]"));
         EXPECT_EQ(streamed["rows"], 5);
       }},
      {"--plot naming stdout",
       [] { return std::string(); },
       {"--plot", "/proc/self/fd/1"},
       2,
       "stdout carries the report",
       {}},
      {"a FIFO without a reader",
       [&] {
         EXPECT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
         return (dir_ / "fifo").string();
       },
       {},
       2,
       "cannot write '" + (dir_ / "fifo").string() + "': No such device or address",
       {}},
  };
  for (std::size_t name_bytes : {242u, 255u}) {
    const fs::path long_name = dir_ / (std::string(name_bytes - 4, 'n') + ".csv");
    cases.push_back({"a name of NAME_MAX bytes or a few less",
                     [=] {
                       std::ofstream(long_name) << old_text;
                       return long_name.string();
                     },
                     {},
                     0,
                     "",
                     [=](const VorsaRun&) { EXPECT_EQ(read_text(long_name).rfind(csv_start, 0), 0u); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string output = c.prepare();
    auto args = dolvy({"--level0", "2", "--stop-time", "20", "--output-interval", "5"});
    args.insert(args.begin(), "simulate");
    if (!output.empty()) args.insert(args.end(), {"--output-file", output});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, c.status) << show(r);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    if (c.check) c.check(r);
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".vorsa-"), std::string::npos) << "left behind: " << e.path();
  }
}

// vorsa started with its stdout on a pipe of the test's own, stderr to a
// file; returns its pid (0 when it did not start).
pid_t spawn_vorsa(std::vector<std::string> args, int stdout_fd, const fs::path& stderr_file) {
  args.insert(args.begin(), vorsa_path());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// The rows stream: a run far too long to finish (a billion rows) shows its
// first rows on stdout (CSV, or the JSON form), or in a FIFO, while it runs.
// The reader then goes away, and the run ends with the tool's own error for
// the write, exit 2, not as if the module had failed.
TEST_F(VorsaCli, RowsStreamAndAReaderThatStopsIsAWriteError) {
  struct Case {
    const char* what;
    bool fifo;
    std::vector<std::string> extra;
    std::string first;  // how the output starts: the header, the first row
    bool full = false;  // the reader stops only once the pipe is full
  };
  const std::vector<Case> cases = {
      {"stdout", false, {}, "time,level,flow\n0,2,0.06264183905346331\n"},
      {"stdout, the JSON form",
       false,
       {"--json"},
       "{\n  \"samples\": [\n    [\n      0.0,\n      2.0,\n      0.06264183905346331\n    ]"},
      {"a FIFO", true, {}, "time,level,flow\n0,2,0.06264183905346331\n"},
      {"stdout, full", false, {}, "time,level,flow\n0,2,0.06264183905346331\n", true},
      {"a FIFO, full", true, {}, "time,level,flow\n0,2,0.06264183905346331\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path err = dir_ / "stderr", path = dir_ / "rows.fifo";
    auto args = dolvy({"--level0", "2", "--inflow", "0.05", "--stop-time", "1e6", "--output-interval", "1e-3",
                       "--timeout", "3600", "--output-file", c.fifo ? path.string() : "-"});
    args.insert(args.begin(), "simulate");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    int reader = -1;
    pid_t pid = 0;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // there before the tool opens it
      ASSERT_GE(reader, 0);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      pid = spawn_vorsa(args, null, err);
      ::close(null);
    } else {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      reader = p[0];
      ::fcntl(reader, F_SETFL, O_NONBLOCK);
      pid = spawn_vorsa(args, p[1], err);
      ::close(p[1]);
    }
    ASSERT_NE(pid, 0);
    // Until the first row is here (the tool cannot finish first); the cap is
    // against a test that would never end.
    std::string got;
    char chunk[4096];
    for (int tries = 0; got.size() < c.first.size() && tries < 60000; ++tries) {
      const ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n > 0)
        got.append(chunk, static_cast<std::size_t>(n));
      else
        usleep(1000);
    }
    // The bytes left unread when the reader goes fill the pipe.
    for (int tries = 0, queued = 0; c.full && tries < 60000; ++tries) {
      if (::ioctl(reader, FIONREAD, &queued) == 0 && queued >= ::fcntl(reader, F_GETPIPE_SZ)) break;
      usleep(1000);
    }
    ::close(reader);
    // The tool must end at its next write; the cap is against one that never does.
    int w = 0;
    pid_t ended = 0;
    for (int tries = 0; (ended = ::waitpid(pid, &w, WNOHANG)) == 0 && tries < 60000; ++tries) usleep(1000);
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(ended, pid) << "the tool did not end after its reader stopped";
    EXPECT_EQ(got.rfind(c.first, 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 2) << w;
    const std::string words =
        c.fifo ? "cannot write '" + path.string() + "': Broken pipe" : "cannot write to stdout: Broken pipe";
    EXPECT_NE(read_text(err).find(words), std::string::npos) << read_text(err);
    fs::remove(path);
  }
}

TEST_F(VorsaCli, SimulateStopsAtTheAssertion) {
  for (const auto& p : {"Sodtok=0", "g=0"}) {
    std::vector<std::string> args{"simulate"};
    for (const auto& a : dolvy({"--param", p, "--level0", "1", "--stop-time", "10"})) args.push_back(a);
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 1) << p;
    EXPECT_NE(r.err.find("error: Vorsa.dolvy:36:15-36:27: Input must be non zero "
                         "[equation_language:matrix:NonZeroInputRequired]"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(VorsaCli, HelpNamesTheOptions) {
  const auto r = run_vorsa({"help", "simulate"});
  ASSERT_EQ(r.status, 0);
  for (const char* option : {"--level0", "--inflow", "--stop-time", "--output-interval", "--output-file", "--plot"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace vorsa::test
