// The conformance checks of vorsa check: the tank modules pass them all,
// each module broken on purpose fails exactly the check meant for it, and the
// runner turns crashes, hangs and exceptions into outcomes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "checks.h"
#include "contain.h"
#include "declaration.h"
#include "expect.h"
#include "module_table.h"

namespace vorsa::test {
namespace {

using check::Outcome;
using check::Status;

std::map<std::string, Outcome> run_all(const std::string& path, std::optional<nlohmann::json> expected = std::nullopt) {
  check::CheckContext context;
  context.module = path;
  context.seed = 20261218;
  context.cases = 32;
  context.threads = 4;
  context.expected_declaration = std::move(expected);
  std::map<std::string, Outcome> out;
  for (const auto& c : check::all_checks()) out.emplace(c.id, check::run_check(c, context, false));
  return out;
}

std::string describe(const std::map<std::string, Outcome>& outcomes) {
  std::string text;
  for (const auto& [id, o] : outcomes) text += fmt::format("\n  {} {} {}", check::status_name(o.status), id, o.reason);
  return text;
}

std::set<std::string> not_passed(const std::map<std::string, Outcome>& outcomes) {
  std::set<std::string> out;
  for (const auto& [id, o] : outcomes)
    if (o.status != Status::pass && o.status != Status::skip) out.insert(id);
  return out;
}

class ConformingModule : public testing::TestWithParam<KnownModule> {};

TEST_P(ConformingModule, PassesEveryCheckIncludingItsOwnDescription) {
  const auto expected = declaration::to_json(declaration::describe_module(host::Module::open(GetParam().path)));
  const auto outcomes = run_all(GetParam().path, expected);
  for (const auto& [id, o] : outcomes) EXPECT_EQ(o.status, Status::pass) << id << ": " << o.reason;
}

// The report of the inputs check names what each equation callback reads.
TEST_P(ConformingModule, InputsReportNamesTheBlockPositionsEachCallbackReads) {
  const auto& s = GetParam();
  check::CheckContext context{s.path, 5, 32, 2, {}};
  const auto* inputs = check::select_checks({"^inputs\\.declared-variables$"}, {}).at(0);
  const auto o = check::run_check(*inputs, context, false);
  ASSERT_EQ(o.status, Status::pass) << o.reason;
  auto block = [&](int i) { return fmt::format("{} ({})", i, s.parameter(i)); };
  const auto [lo, hi] = std::minmax(s.level, s.flow);
  const auto [a, b] = std::minmax(s.opening_area, s.gravity);
  const std::vector<std::string> expected = {
      fmt::format("eqn0_residual: variables {}, {}; block positions {}, {}", lo, hi, block(a), block(b)),
      fmt::format("eqn0_derivatives: variables {}; block positions {}, {}", s.flow, block(a), block(b)),
      fmt::format("eqn1_constant: no variable; block positions {}", block(s.tank_area)),
      fmt::format("group_assert_check: no variable; block positions {}, {}", block(a), block(b)),
      "group_mode_flag: no variable; no block position; integer element 0",
      "eqn1_row: no variable; no block position",
  };
  for (const auto& line : expected)
    EXPECT_NE(std::find(o.details.begin(), o.details.end(), line), o.details.end())
        << line << "\nin:\n"
        << fmt::format("{}", fmt::join(o.details, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Modules, ConformingModule, testing::ValuesIn(known_modules()), module_name);

struct BrokenModule {
  std::string name;
  std::string path;
  std::string check;   // the one check it must fail
  std::string naming;  // what the reason must name
};

std::ostream& operator<<(std::ostream& out, const BrokenModule& b) { return out << b.name; }

// One module for each check, each built from dolvy's sources with one fault
// (tests/file_rules/broken/, tests/file_rules/CMakeLists.txt).
const std::vector<BrokenModule> broken_modules = {
    {"second_export", BROKEN_SECOND_EXPORT_PATH, "elf.single-export", "exports kazVersion (function, .text)"},
    {"extra_needed", BROKEN_EXTRA_NEEDED_PATH, "elf.needed", "DT_NEEDED: unexpected libdl.so.2"},
    {"foreign_import", BROKEN_FOREIGN_IMPORT_PATH, "elf.imports", "imports qel_eqn_set_comment (weak)"},
    {"text_relocation", BROKEN_TEXT_RELOCATION_PATH, "elf.no-textrel", "DT_TEXTREL"},
    {"thread_local_scratch", BROKEN_THREAD_LOCAL_SCRATCH_PATH, "elf.no-tls", "thread-local storage: a PT_TLS segment"},
    {"run_path", BROKEN_RUN_PATH_PATH, "elf.no-rpath", "DT_RPATH is \"/opt/vorsa-broken/lib\""},
    {"lazy_binding", BROKEN_LAZY_BINDING_PATH, "elf.bind-now", "neither immediate binding"},
    {"static_constructor", BROKEN_STATIC_CONSTRUCTOR_PATH, "elf.no-initialisers", "DT_INIT_ARRAY[1] = 0x"},
    {"fused_residual", BROKEN_FUSED_RESIDUAL_PATH, "elf.no-fma", "in eqn0_residual"},
    {"entry_overwrite", BROKEN_ENTRY_OVERWRITE_PATH, "protocol.entry-record",
     "kazFunction wrote byte 24 of the entry record"},
    {"short_builder", BROKEN_SHORT_BUILDER_PATH, "protocol.builder-calls",
     "37 calls instead of 38; step 36: expected qel_eqn_group_set_method_size(group, 15, 0)"},
    {"own_group", BROKEN_OWN_GROUP_PATH, "protocol.builder-repeat", "with null handles the builder returned 0x"},
    {"moved_range", BROKEN_MOVED_RANGE_PATH, "protocol.expect", "/equations/2/range/end_column: expected 10, got 11"},
    {"leaking_cleanup", BROKEN_LEAKING_CLEANUP_PATH, "memory.cycles",
     "cycle 1: parameters_cleanup made 0 tox_free calls"},
    {"oversized_block", BROKEN_OVERSIZED_BLOCK_PATH, "memory.block-size",
     "tox_calloc(1, 96) is 96 bytes for 11 names: expected 88"},
    {"name_twice", BROKEN_NAME_TWICE_PATH, "memory.names-once", "\"g\" was asked for twice in one setup"},
    {"unguarded_setup", BROKEN_UNGUARDED_SETUP_PATH, "memory.calloc-failure",
     "with tox_calloc failing, parameters_setup faulted (SIGSEGV) writing 0x"},
    {"global_write", BROKEN_GLOBAL_WRITE_PATH, "globals.read-only",
     "eqn1_constant (equation 1 method slot 0) wrote to module+"},
    {"overrun", BROKEN_OVERRUN_PATH, "outputs.extent",
     "eqn2_row (equation 2 param method slot 0): wrote byte 72, past its 72-byte"},
    {"undeclared_read", BROKEN_UNDECLARED_READ_PATH, "inputs.declared-variables",
     "eqn0_residual (equation 0 method slot 3) reads variable 0, which equation 0's index list (4, 6) does not name"},
    {"thread_dependent", BROKEN_THREAD_DEPENDENT_PATH, "reentrancy.threads",
     "eqn1_constant (equation 1 method slot 0) on thread "},
    {"load_dependent", BROKEN_LOAD_DEPENDENT_PATH, "determinism.two-loads",
     "eqn1_constant (equation 1 method slot 0) gives other bits in the second load"},
    {"flush_to_zero", BROKEN_FLUSH_TO_ZERO_PATH, "fenv.kept",
     "the builder: flush-to-zero on, denormals-are-zero on (MXCSR 0x1f80 -> 0x9fc0"},
    {"rounding_mode", BROKEN_ROUNDING_MODE_PATH, "fenv.kept",
     "eqn1_constant (equation 1 method slot 0), case 0: SSE rounding upward instead of to nearest"},
};

class Broken : public testing::TestWithParam<BrokenModule> {};

// protocol.expect runs where a declaration is given: for moved_range, dolvy's.
// (Other faults show in the declaration too, an overrun in a slot's bytes.)
TEST_P(Broken, FailsTheCheckMeantForItAndNoOther) {
  const auto& b = GetParam();
  if (b.name == "fused_residual" && !__builtin_cpu_supports("fma"))
    GTEST_SKIP() << "this processor has no FMA to run it";
  std::optional<nlohmann::json> expected;
  if (b.check == "protocol.expect")
    expected =
        declaration::to_json(declaration::describe_module(host::Module::open(known_module("dolvy_module").path)));
  const auto outcomes = run_all(b.path, expected);
  EXPECT_EQ(not_passed(outcomes), std::set<std::string>{b.check}) << describe(outcomes);
  EXPECT_EQ(outcomes.at(b.check).status, Status::fail);
  EXPECT_NE(outcomes.at(b.check).reason.find(b.naming), std::string::npos) << outcomes.at(b.check).reason;
}

INSTANTIATE_TEST_SUITE_P(Modules, Broken, testing::ValuesIn(broken_modules),
                         [](const testing::TestParamInfo<BrokenModule>& info) { return info.param.name; });

// No check goes unproven: each has a broken module that fails it, the
// floating-point check one for each way of breaking it (flush-to-zero with
// denormals-are-zero, the rounding mode).
TEST(BrokenModules, CoverEveryCheckOnce) {
  const std::map<std::string, std::size_t> proven_more_than_once = {{"fenv.kept", 2}};
  std::multiset<std::string> covered;
  for (const auto& b : broken_modules) covered.insert(b.check);
  std::size_t expected = 0;
  for (const auto& c : check::all_checks()) {
    const auto more = proven_more_than_once.find(c.id);
    const std::size_t times = more == proven_more_than_once.end() ? 1 : more->second;
    EXPECT_EQ(covered.count(c.id), times) << c.id;
    expected += times;
  }
  EXPECT_EQ(covered.size(), expected);
}

// The global write names the variable, in a child and in this process alike
// (where the fault is caught and the pages given back their protection).
TEST(GlobalWrites, NameTheSymbolWrittenInAChildAndInProcess) {
  const auto* globals = check::select_checks({"^globals\\."}, {}).at(0);
  check::CheckContext context{BROKEN_GLOBAL_WRITE_PATH, 1, 4, 2, {}};
  for (bool in_process : {false, true}) {
    const auto o = check::run_check(*globals, context, in_process);
    EXPECT_EQ(o.status, Status::fail) << in_process;
    EXPECT_NE(o.reason.find("(evaluation_count in .bss)"), std::string::npos) << o.reason;
  }
  // The module still loads and runs here afterwards.
  const auto again =
      check::run_check(*globals, check::CheckContext{known_module("dolvy_module").path, 1, 4, 2, {}}, true);
  EXPECT_EQ(again.status, Status::pass) << again.reason;
}

// ---- the runner

check::Check check_of(std::function<Outcome(const check::CheckContext&)> f) {
  return {"test.check", "a check for the runner", std::move(f)};
}

TEST(Runner, ReportsACrashWithItsSignal) {
  const auto o = check::run_check(check_of([](const check::CheckContext&) -> Outcome {
                                    ::raise(SIGSEGV);
                                    return Outcome::passed("unreachable");
                                  }),
                                  {}, false);
  EXPECT_EQ(o.status, Status::crashed);
  EXPECT_EQ(o.signal, SIGSEGV);
  EXPECT_NE(o.reason.find("SIGSEGV"), std::string::npos) << o.reason;
}

TEST(Runner, KillsAHangAtItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto o = check::run_check(check_of([](const check::CheckContext&) {
                                    std::this_thread::sleep_for(std::chrono::seconds(30));
                                    return Outcome::passed("slept");
                                  }),
                                  {}, false, std::chrono::milliseconds(200));
  EXPECT_EQ(o.status, Status::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The file rules read nothing from a file without section headers or cut
// short; each must fail saying so, the multiply-add module's elf.no-fma
// included, instead of passing on an empty reading.
TEST(FileRules, FailOnAFileTheyCannotRead) {
  namespace fs = std::filesystem;
  std::string image;
  {
    std::ifstream in(BROKEN_FUSED_RESIDUAL_PATH, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path dir = fs::path(testing::TempDir()) / fmt::format("vorsa-file-rules-{}", ::getpid());
  fs::create_directories(dir);
  std::string no_headers = image;
  std::fill_n(no_headers.begin() + 0x28, 8, '\0');  // e_shoff
  std::fill_n(no_headers.begin() + 0x3c, 2, '\0');  // e_shnum
  const std::vector<std::pair<std::string, std::string>> cases = {
      {no_headers, "no section headers"},
      {image.substr(0, image.size() - 1), fmt::format("cut short at byte {}", image.size() - 1)},
  };
  for (const auto& [bytes, words] : cases) {
    const auto file = dir / "module.so";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    check::CheckContext context;
    context.module = file;
    for (const auto* c : check::select_checks({"^elf\\."}, {})) {
      const auto o = check::run_check(*c, context, true);
      EXPECT_EQ(o.status, Status::fail) << c->id << ": " << o.reason;
      EXPECT_NE(o.reason.find(words), std::string::npos) << c->id << ": " << o.reason;
    }
  }
  fs::remove_all(dir);
}

// A check that forks a grandchild holding the result pipe ends when the
// child does, and the grandchild dies with the child's process group.
TEST(Runner, WaitsForTheChildNotForAGrandchildHoldingItsPipes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto o = check::run_check(check_of([&](const check::CheckContext&) {
                                    int inner[2];
                                    if (::pipe(inner) != 0) return Outcome::failed("no pipe");
                                    if (::fork() == 0) {
                                      // Its pid as this test sees it: /proc is
                                      // the test's, the child may be in a PID
                                      // namespace of its own.
                                      char self[32] = {};
                                      (void)!::readlink("/proc/self", self, sizeof self - 1);
                                      const pid_t g = static_cast<pid_t>(std::atoi(self));
                                      (void)!::write(inner[1], &g, sizeof g);
                                      ::sleep(30);
                                      ::_exit(0);
                                    }
                                    pid_t g = 0;  // passed on once the grandchild runs
                                    (void)!::read(inner[0], &g, sizeof g);
                                    (void)!::write(fds[1], &g, sizeof g);
                                    return Outcome::passed("forked");
                                  }),
                                  {}, false, std::chrono::seconds(20));
  EXPECT_EQ(o.status, Status::pass) << o.reason;
  pid_t grandchild = 0;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(fds[0]);
  ::close(fds[1]);
  // Killed with the group; a zombie until init reaps it, which counts as gone.
  auto dead = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z" || state == "X";
  };
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

// A contained run's scratch directory goes on every outcome: a crash after a
// file was written there leaves nothing behind, and a TMPDIR that cannot hold
// one is the tool's error, never the module's. The checks need none: the
// second load's copy is a memory file, so a bad TMPDIR changes no outcome.
TEST(Runner, RemovesTheScratchDirectoryOnEveryOutcomeAndNeedsNoneForTheSecondLoad) {
  namespace fs = std::filesystem;
  const fs::path tmp = fs::path(testing::TempDir()) / fmt::format("vorsa-scratch-{}", ::getpid());
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  contain::Options scratch;
  scratch.scratch = true;
  for (const bool crash : {false, true}) {
    const auto o = contain::run(
        [crash] {
          std::ofstream(contain::scratch_directory() / "copy.so") << "x";
          if (crash) ::raise(SIGSEGV);
          return std::string("wrote");
        },
        scratch);
    // (A sanitizer's runtime ends a crash with an exit status of its own.)
    EXPECT_EQ(o.ending == contain::Ending::returned, !crash) << o.what();
    EXPECT_TRUE(fs::is_empty(tmp)) << "left in " << tmp;
  }
  ::setenv("TMPDIR", "/nonexistent/vorsa", 1);
  EXPECT_THROW(contain::run([] { return std::string(); }, scratch), contain::EnvironmentError);
  const auto two_loads = std::find_if(check::all_checks().begin(), check::all_checks().end(),
                                      [](const check::Check& c) { return c.id == "determinism.two-loads"; });
  ASSERT_NE(two_loads, check::all_checks().end());
  check::CheckContext context;
  context.module = known_module("dolvy_module").path;
  const auto o = check::run_check(*two_loads, context, false);
  EXPECT_EQ(o.status, Status::pass) << o.reason;
  ::unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

TEST(Runner, TurnsAnExceptionIntoAFailure) {
  for (bool in_process : {false, true}) {
    const auto o = check::run_check(check_of([](const check::CheckContext&) -> Outcome {
                                      throw std::runtime_error("no such thing");
                                    }),
                                    {}, in_process);
    EXPECT_EQ(o.status, Status::fail);
    EXPECT_EQ(o.reason, "the check stopped: no such thing");
  }
}

TEST(Runner, RunsInAChildUnlessInProcessAndCarriesLongResultsBack) {
  auto pid_check = check_of([](const check::CheckContext&) {
    // More than a pipe holds, so that the parent must read while the child writes.
    return Outcome::passed(std::to_string(::getpid()), std::vector<std::string>(4000, std::string(60, 'x')));
  });
  const auto child = check::run_check(pid_check, {}, false);
  const auto here = check::run_check(pid_check, {}, true);
  EXPECT_EQ(here.reason, std::to_string(::getpid()));
  EXPECT_NE(child.reason, here.reason);
  EXPECT_EQ(child.details, here.details);
}

TEST(Selection, IncludesByRegexAndExclusionWins) {
  std::vector<std::string> ids;
  for (const auto* c : check::select_checks({"^elf\\."}, {"fma"})) ids.push_back(c->id);
  EXPECT_EQ(ids.size(), 8u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("elf.") && id.find("fma") == std::string::npos) << id;
  EXPECT_TRUE(check::select_checks({"memory.cycles"}, {"memory"}).empty());
  EXPECT_EQ(check::select_checks({}, {}).size(), check::all_checks().size());
  EXPECT_THROW(check::select_checks({"("}, {}), check::SelectionError);
  // Longer than std::regex can match without risk to the stack, for the
  // command line and the Python package alike.
  EXPECT_THROW(check::select_checks({}, {std::string(check::max_pattern_length + 1, 'a')}), check::SelectionError);
  EXPECT_NO_THROW(check::select_checks({std::string(check::max_pattern_length, 'a')}, {}));
}

TEST(Checks, HaveUniqueIdsAndOneSentenceDescriptions) {
  std::set<std::string> ids;
  for (const auto& c : check::all_checks()) {
    EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    EXPECT_TRUE(std::regex_match(c.id, std::regex("[a-z]+\\.[a-z0-9-]+"))) << c.id;
    EXPECT_TRUE(c.description.ends_with(".")) << c.description;
  }
}

// ---- --expect

TEST(Expect, NamesTheFirstDifferenceAsAJsonPointer) {
  using nlohmann::json;
  EXPECT_EQ(check::first_difference(json::parse(R"({"a": [1, 2], "b": "x"})"), json{{"a", {1, 2}}, {"b", "x"}}), "");
  EXPECT_EQ(check::first_difference(json::parse(R"({"a": [1, 2]})"), json{{"a", {1, 3}}}), "/a/1: expected 2, got 3");
  EXPECT_EQ(check::first_difference(json::parse(R"({"a": 1, "b": 2})"), json{{"a", 1}}), "/b: expected 2, missing");
  EXPECT_EQ(check::first_difference(json{{"a", 1}}, json{{"a", 1}, {"c", true}}), "/c: not expected, got true");
  EXPECT_EQ(check::first_difference(json::parse(R"([1])"), json{1, 2}), "/: expected 1 elements, got 2");
  EXPECT_EQ(check::first_difference(json::parse(R"({"n": "1"})"), json{{"n", 1}}), R"(/n: expected "1", got 1)");
}

TEST(Expect, FailsOnADeclarationOtherThanTheGoldenOne) {
  const auto module = host::Module::open(known_module("dolvy_module").path);
  auto golden = declaration::to_json(declaration::describe_module(module));
  EXPECT_EQ(check::compare_declaration(module, golden).status, Status::pass);
  golden["parameters"][8] = "Sodtok2";
  const auto o = check::compare_declaration(module, golden);
  EXPECT_EQ(o.status, Status::fail);
  EXPECT_NE(o.reason.find(R"(/parameters/8: expected "Sodtok2", got "Sodtok")"), std::string::npos) << o.reason;
  // A declaration saved before the variables' roles were shown still
  // holds, and a wrong role in a file that has them does not.
  auto saved = declaration::to_json(declaration::describe_module(module));
  ASSERT_TRUE(saved.contains("variable_roles"));
  saved.erase("variable_roles");
  EXPECT_EQ(check::compare_declaration(module, saved).status, Status::pass)
      << check::compare_declaration(module, saved).reason;
  auto wrong_role = declaration::to_json(declaration::describe_module(module));
  wrong_role["variable_roles"] = nlohmann::json::array();
  EXPECT_EQ(check::compare_declaration(module, wrong_role).status, Status::fail);
  // The other modules' declarations are not dolvy's.
  const auto other = host::Module::open(known_module("dolvy2_module").path);
  EXPECT_EQ(check::compare_declaration(other, declaration::to_json(declaration::describe_module(module))).status,
            Status::fail);
}

}  // namespace
}  // namespace vorsa::test
