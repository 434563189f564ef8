// The conventions every vorsa subcommand keeps on the command line: options
// that never take the operands after them, -o for --output-file, a mistake
// pointing to its own subcommand's help, a plot in the format its name asks
// for, counts in the singular when they are one, vorsa alone saying how to
// start, and a help with examples that run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "module_table.h"
#include "run_vorsa.h"

namespace vorsa::test {
namespace {

namespace fs = std::filesystem;

class CliConventions : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("vorsa_conventions_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
            std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string dolvy() { return known_module("dolvy_module").path; }
  // A draining tank's parameters, each as --param NAME=VALUE.
  static std::vector<std::string> with_params(std::vector<std::string> args) {
    for (const char* p : {"Sodtok=0.01", "g=9.81", "Sdolvy=1"}) {
      args.push_back("--param");
      args.push_back(p);
    }
    return args;
  }

  fs::path dir_;
};

// The lines of `text` after the line `heading` up to the next blank line,
// without their indentation.
std::vector<std::string> block_after(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line == heading;
    } else if (line.empty()) {
      break;
    } else {
      lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
  }
  return lines;
}

// The subcommands vorsa --help lists.
std::vector<std::string> subcommands() {
  const auto r = run_vorsa({"--help"});
  std::vector<std::string> names;
  for (const auto& line : block_after(r.out, "Subcommands:")) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// Each repeatable option given just before the module file takes one value,
// and the module file stays the operand.
TEST_F(CliConventions, RepeatableOptionsLeaveTheModuleOperand) {
  const std::string fmu = (dir_ / "t.fmu").string();
  // The run's own exit status: 1 where the assertion refuses the parameters.
  const std::vector<std::pair<std::vector<std::string>, int>> runs{
      {with_params({"eval", "--var", "4=1", dolvy()}), 0},
      {with_params({"solve", "--var", "4=2", dolvy()}), 0},
      {with_params({"simulate", "--level0", "1", "--stop-time", "1", "--inflow", "0", dolvy()}), 0},
      {{"eval", "--allow-missing", "--param", "g=9.81", dolvy()}, 1},
      {with_params({"fmu", "-o", fmu, "--inflow", "0", dolvy()}), 0},
  };
  for (const auto& [args, status] : runs) {
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, status) << args[0] << ": " << show(r);
    EXPECT_EQ(r.err.find("MODULE is required"), std::string::npos) << args[0] << ": " << show(r);
  }
}

// vorsa alone says how to start, the commands and an example of each, on
// stderr with the status of a usage mistake (nothing was done).
TEST_F(CliConventions, VorsaAloneShowsHowToStart) {
  const auto r = run_vorsa({});
  EXPECT_EQ(r.status, 2) << show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Usage: vorsa COMMAND", 0), 0u) << show(r);
  EXPECT_EQ(r.err.find("error"), std::string::npos) << show(r);
  const auto examples = block_after(r.err, "Examples:");
  const auto names = subcommands();
  ASSERT_GE(names.size(), 7u) << show(r);
  for (const auto& name : names) {
    if (name == "help") continue;
    EXPECT_NE(r.err.find(name + ", "), std::string::npos) << name << "\n" << r.err;
    EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                            [&](const std::string& e) { return e.rfind("vorsa " + name + " ", 0) == 0; }))
        << name << "\n"
        << r.err;
  }
}

// vorsa --help and every subcommand's help end with examples, and each runs
// as written, with status 0, in a folder that holds each module file an
// example names (by its base name) and vorsa on PATH.
TEST_F(CliConventions, EveryHelpHasExamplesThatRun) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(vorsa_path(), bin / "vorsa");
  std::vector<std::vector<std::string>> helps{{"--help"}};
  for (const auto& name : subcommands()) helps.push_back({name, "--help"});
  ASSERT_GE(helps.size(), 8u);
  for (const auto& help : helps) {
    const auto r = run_vorsa(help);
    ASSERT_EQ(r.status, 0) << show(r);
    const auto examples = block_after(r.out, "Examples:");
    EXPECT_FALSE(examples.empty()) << help[0] << " has no examples:\n" << r.out;
    for (const auto& example : examples) {
#ifdef VORSA_SANITIZE_BUILD
      // An instrumented module breaks the file rules that check, and fmu
      // before it writes, prove (the check and FMU tests leave these builds
      // out too).
      if (example.rfind("vorsa check ", 0) == 0 || example.rfind("vorsa fmu ", 0) == 0) continue;
#endif
      std::istringstream words(example);
      for (std::string word; words >> word;) {
        const fs::path file = dir_ / word;
        if (file.extension() != ".so" || fs::exists(file)) continue;
        fs::create_directories(file.parent_path());
        fs::create_symlink(known_module(file.stem().string()).path, file);
      }
      const auto run =
          run_program("/bin/bash", {"-c", "cd \"$1\" && PATH=\"$2:$PATH\" && " + example, "bash", dir_, bin});
      EXPECT_EQ(run.status, 0) << help[0] << ": " << example << "\n" << show(run);
    }
  }
}

TEST_F(CliConventions, OutputFileHasTheShortOptionO) {
  const auto csv = dir_ / "rows.csv", fmu = dir_ / "tank.fmu";
  const auto sim = run_vorsa(with_params({"simulate", dolvy(), "--level0", "1", "--stop-time", "1", "-o", csv}));
  ASSERT_EQ(sim.status, 0) << show(sim);
  EXPECT_EQ(read_text(csv).rfind("time,level,flow\n", 0), 0u) << read_text(csv);
  const auto exported = run_vorsa(with_params({"fmu", dolvy(), "-o", fmu}));
  ASSERT_EQ(exported.status, 0) << show(exported);
  EXPECT_EQ(read_text(fmu).rfind("PK", 0), 0u);
}

TEST_F(CliConventions, AMistakeInASubcommandPointsToItsHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"eval", dolvy(), "--bogus"}, "Run 'vorsa eval --help' for usage."},
      {{"simulate", dolvy(), "--level0", "1"}, "Run 'vorsa simulate --help' for usage."},
      {{"check", "--cases"}, "Run 'vorsa check --help' for usage."},
      {{"compare", dolvy()}, "Run 'vorsa compare --help' for usage."},
      {{"bogus"}, "Run 'vorsa --help' for usage."},
  };
  for (const auto& [args, pointer] : cases) {
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 2) << show(r);
    EXPECT_NE(r.err.find(pointer), std::string::npos) << show(r);
  }
}

// The help says what each option reads, and the file options say they are
// files.
TEST_F(CliConventions, HelpNamesWhatEachOptionReads) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> helps{
      {"eval", {"--params FILE", "a JSON file of parameters", "--param NAME=VALUE", "--var I=VALUE", "--mode N"}},
      {"solve", {"--params FILE", "--var I=VALUE"}},
      {"simulate", {"-o,--output-file FILE", "--plot FILE", "--level0 LEVEL", "--inflow FLOW", "--stop-time SECONDS"}},
      {"fmu", {"-o,--output-file FILE"}},
  };
  for (const auto& [command, wanted] : helps) {
    const auto r = run_vorsa({command, "--help"});
    ASSERT_EQ(r.status, 0) << show(r);
    for (const auto& w : wanted) EXPECT_NE(r.out.find(w), std::string::npos) << command << ": " << w << "\n" << r.out;
    EXPECT_EQ(r.out.find("a JSON object of"), std::string::npos) << r.out;
  }
}

TEST_F(CliConventions, ThePlotIsInTheFormatItsNameAsksFor) {
  const std::vector<std::pair<std::string, std::string>> formats{{"drain.png", "\x89PNG\r\n"},
                                                                 {"drain.PNG", "\x89PNG\r\n"},
                                                                 {"drain.svg", "<?xml"},
                                                                 {"drain", "<?xml"}};
  for (const auto& [name, magic] : formats) {
    const auto plot = dir_ / name;
    const auto r = run_vorsa(with_params({"simulate", dolvy(), "--level0", "1", "--stop-time", "1", "--plot", plot}));
    ASSERT_EQ(r.status, 0) << name << ": " << show(r);
    EXPECT_EQ(read_text(plot).rfind(magic, 0), 0u) << name << ": " << read_text(plot).substr(0, 16);
    fs::remove(plot);
  }
  // A suffix no device writes is refused before the run, and nothing is written.
  const auto pdf = dir_ / "drain.pdf";
  const auto r = run_vorsa(with_params({"simulate", dolvy(), "--level0", "1", "--stop-time", "1", "--plot", pdf}));
  EXPECT_EQ(r.status, 2) << show(r);
  EXPECT_NE(r.err.find("not as '.pdf'"), std::string::npos) << show(r);
  EXPECT_FALSE(fs::exists(pdf));
}

TEST_F(CliConventions, CountsOfOneAreSingular) {
  const auto check = run_vorsa({"check", dolvy(), "-t", "^elf.single-export$", "--cases", "1", "--threads", "1"});
  ASSERT_EQ(check.status, 0) << show(check);
  EXPECT_NE(check.out.find(", 1 case, 1 thread\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\n1 check, 1 passed"), std::string::npos) << check.out;
}

// The assertion's refusal keeps the module's message and identifier and names
// the parameters whose 0 makes it fail, with their values, in every command
// that evaluates it.
TEST_F(CliConventions, AnAssertionFailureNamesTheParametersAtZero) {
  const std::string one = ": the parameter Sodtok = 0 makes it fail";
  const std::string two = ": the parameters Sodtok = 0 and g = 0 make it fail";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"solve", dolvy(), "--param", "Sodtok=0", "--param", "g=9.81", "--param", "Sdolvy=1", "--var", "4=1"}, one},
      {{"solve", dolvy(), "--param", "Sdolvy=1", "--allow-missing", "--var", "4=1"}, two},
      {{"simulate", dolvy(), "--param", "Sodtok=0", "--param", "g=9.81", "--param", "Sdolvy=1", "--level0", "1",
        "--stop-time", "1"},
       one},
      {{"eval", dolvy(), "--param", "Sodtok=0", "--param", "g=9.81", "--param", "Sdolvy=1"}, one},
  };
  for (const auto& [args, clause] : cases) {
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 1) << show(r);
    const std::string& text = args[0] == "eval" ? r.out : r.err;
    EXPECT_NE(text.find("Input must be non zero [equation_language:matrix:NonZeroInputRequired]" + clause),
              std::string::npos)
        << show(r);
  }
  for (const std::string command : {"solve", "eval"}) {
    const auto r = run_vorsa({command, dolvy(), "--param", "Sodtok=0", "--param", "g=9.81", "--param", "Sdolvy=1",
                              "--var", "4=1", "--json"});
    ASSERT_EQ(r.status, 1) << show(r);
    const auto doc = nlohmann::json::parse(r.out);
    const auto& a = command == "solve" ? doc["assertion"] : doc["assertions"][0];
    EXPECT_EQ(a["message"], "Input must be non zero") << r.out;
    EXPECT_EQ(a["zeros"], nlohmann::json::parse(R"([{"name": "Sodtok", "value": 0.0}])")) << r.out;
  }
}

}  // namespace
}  // namespace vorsa::test
