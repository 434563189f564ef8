// vorsa check from the command line: its report, its JSON, its exit status.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "checks.h"
#include "declaration.h"
#include "module_table.h"

namespace vorsa::test {
namespace {

struct Run {
  int status = -1;
  std::string output;  // stdout and stderr
};

Run vorsa(const std::string& arguments) {
  Run r;
  FILE* p = ::popen(fmt::format("'{}' {} 2>&1", VORSA_BINARY, arguments).c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string all_modules() {
  std::string out;
  for (const auto& s : known_modules()) out += " " + quoted(s.path);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(CheckCommand, PassesEveryModuleAndPrintsItsSeedAndSummary) {
  const auto r = vorsa("check --seed 42" + all_modules());
  ASSERT_EQ(r.status, 0) << r.output;
  const auto lines = lines_of(r.output);
  const std::size_t n = check::all_checks().size(), m = known_modules().size();
  EXPECT_EQ(lines.front(), "seed 42 (replay with --seed 42), 256 cases, 4 threads");
  // protocol.expect skips without --expect, once per module.
  EXPECT_EQ(lines.back(), fmt::format("{} checks, {} passed, 0 failed, {} skipped", m * n, m * (n - 1), m));
  EXPECT_NE(r.output.find("  SKIP     protocol.expect"), std::string::npos);
}

TEST(CheckCommand, ChecksAgainstAnExpectedDeclaration) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vorsa-check-test-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto golden = dir / "dolvy.inspect.json";
  std::ofstream(golden) << declaration::to_json(declaration::describe_module(host::Module::open(known_module("dolvy_module").path))).dump(2);
  const auto same = vorsa(fmt::format("check -t expect --expect {} {}", quoted(golden), quoted(known_module("dolvy_module").path)));
  EXPECT_EQ(same.status, 0) << same.output;
  const auto other = vorsa(fmt::format("check -t expect --expect {} {}", quoted(golden), quoted(known_module("dolvy2_module").path)));
  EXPECT_EQ(other.status, 1) << other.output;
  EXPECT_NE(other.output.find("FAIL     protocol.expect  the declaration differs from the expected one at /"), std::string::npos)
      << other.output;
  std::filesystem::remove_all(dir);
}

TEST(CheckCommand, ReportsFailuresWithExitStatusOne) {
  const auto r = vorsa("check --seed 1 " + quoted(BROKEN_LEAKING_CLEANUP_PATH));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("  FAIL     memory.cycles"), std::string::npos) << r.output;
  const std::size_t n = check::all_checks().size();
  EXPECT_EQ(lines_of(r.output).back(), fmt::format("{} checks, {} passed, 1 failed, 1 skipped", n, n - 2));
}

// The same seed gives the same inputs, so a failure found once is found again
// with the same input bits.
TEST(CheckCommand, ReplaysItsSeed) {
  const std::string args = "check -t inputs --cases 8 " + quoted(BROKEN_UNDECLARED_READ_PATH);
  const auto first = vorsa(args);
  EXPECT_EQ(first.status, 1) << first.output;
  const auto seed_line = lines_of(first.output).front();
  ASSERT_TRUE(seed_line.starts_with("seed ")) << seed_line;
  const std::string seed = seed_line.substr(5, seed_line.find(' ', 5) - 5);
  const auto again = vorsa(args + " --seed " + seed);
  EXPECT_EQ(again.output, first.output);
  const auto other = vorsa(args + " --seed " + std::to_string(std::stoull(seed) + 1));
  EXPECT_NE(lines_of(other.output)[2], lines_of(first.output)[2]) << "another seed, other input bits";
}

TEST(CheckCommand, PrintsJson) {
  const auto r = vorsa("check --json --seed 9 -t '^elf' -x fma -t builder " + quoted(known_module("dolvy3_module").path) + " --in-process");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto j = nlohmann::json::parse(r.output);
  EXPECT_EQ(j["seed"], 9);
  ASSERT_EQ(j["modules"].size(), 1u);
  const auto& checks = j["modules"][0]["checks"];
  EXPECT_EQ(checks.size(), 10u);  // 8 ELF checks and the two builder checks
  for (const auto& c : checks) EXPECT_EQ(c["status"], "pass") << c.dump();
  EXPECT_EQ(j["summary"], (nlohmann::json{{"checks", 10}, {"passed", 10}, {"failed", 0}, {"skipped", 0}}));
}

TEST(CheckCommand, ListsEveryCheck) {
  const auto text = vorsa("check --list");
  ASSERT_EQ(text.status, 0);
  const auto lines = lines_of(text.output);
  ASSERT_EQ(lines.size(), check::all_checks().size());
  const auto json = vorsa("check --list --json");
  const auto j = nlohmann::json::parse(json.output);
  for (std::size_t i = 0; i < check::all_checks().size(); ++i) {
    const auto& c = check::all_checks()[i];
    EXPECT_TRUE(lines[i].starts_with(c.id + " ") && lines[i].ends_with(c.description)) << lines[i];
    EXPECT_EQ(j[i]["id"], c.id);
    EXPECT_EQ(j[i]["description"], c.description);
  }
}

TEST(CheckCommand, BadUsageAndNothingCheckedExitWithTwo) {
  const std::string m = quoted(known_module("dolvy_module").path);
  const struct {
    std::string arguments, says;
  } cases[] = {
      {"check", "error: no module given"},
      {"check -t '(' " + m, "error: bad -t/-x regular expression"},
      {"check -t no-such-check " + m, "error: nothing was checked (no check selected)"},
      {"check -t memory -x . " + m, "error: nothing was checked (no check selected)"},
      {"check -t protocol.expect " + m, "error: nothing was checked (every selected check was skipped)"},
      {"check /no/such/module.so", "error: /no/such/module.so: no such file"},
      {"check --expect a.json --expect b.json " + m, "error: 2 --expect files for 1 modules"},
      {"check --expect /no/such.json " + m, "error: cannot read --expect file '/no/such.json'"},
      {"check --expect / " + m, "it is a directory"},
      {"check --cases 0 " + m, "error: --cases '0' is out of range: 1 to 1000000"},
      {"check --cases 010 " + m, "a leading zero is not allowed"},
      {"check --threads 0x4 " + m, "no base prefix"},
      {"check --seed -3 " + m, "error: malformed --seed '-3'"},
      {"check --seed '' " + m, "error: malformed --seed ''"},
      {"check --timeout 0 " + m, "error: --timeout: malformed time limit '0'"},
      {"check -t " + std::string(120000, 'a') + " " + m, "a -t/-x regular expression of 120000 characters"},
      {"check --tiemout 1 " + m, "unknown option '--tiemout' for check; did you mean '--timeout'?"},
  };
  for (const auto& c : cases) {
    const auto r = vorsa(c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.arguments << "\n" << r.output;
  }
}

}  // namespace
}  // namespace vorsa::test
