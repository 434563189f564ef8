// vorsa compare on pairs of modules, one table: what each pair must give
// (exit status, the groups its differences fall in), and for the folded pow
// that the reported inputs reproduce the difference through vorsa eval.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "module_table.h"
#include "run_vorsa.h"
#include "vorsa_module_list.h"

namespace vorsa::test {
namespace {

struct Pair {
  std::string name;
  std::string a, b;
  int status;                    // 0 same, 1 different, 2 cannot be compared
  std::set<std::string> groups;  // the groups the differences fall in
  std::string first_difference;  // the `what` of the first, or what the error says, when given
  std::string options = "";
  // A sanitizer reports what this module does before the comparison sees it.
  bool caught_by_sanitizers = false;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

// The built file of a module of the module list.
std::string built(std::string_view name) {
  for (const auto& m : module_list::modules)
    if (m.name == name) return m.built_path;
  return "no module " + std::string(name) + " in the module list";
}

const char* other_compiler_build() {
#ifdef OTHER_COMPILER_DOLVY_PATH
  return OTHER_COMPILER_DOLVY_PATH;
#else
  return "";
#endif
}

class ComparePairs : public testing::TestWithParam<Pair> {};

TEST_P(ComparePairs, GiveTheirVerdict) {
  const Pair& p = GetParam();
  if (p.b.empty()) GTEST_SKIP() << "no build from the other compiler in this configuration";
#ifdef VORSA_SANITIZE_BUILD
  if (p.caught_by_sanitizers) GTEST_SKIP() << "the sanitizer stops the module first";
#endif
  std::vector<std::string> args = {"compare", "--json", "--seed", "7"};
  if (!p.options.empty()) args.push_back(p.options);
  args.push_back(p.a);
  args.push_back(p.b);
  const auto r = run_vorsa(args);
  ASSERT_EQ(r.status, p.status) << show(r);
  if (p.status == 2 || p.status == 3) {  // bad input, a module fault: nothing compared
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string& error = r.err;
    EXPECT_TRUE(error.starts_with(fmt::format("error: cannot compare: {}: ", p.b))) << error;
    EXPECT_NE(error.find(p.first_difference), std::string::npos) << error;
    return;
  }
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["same"], p.status == 0);
  EXPECT_EQ(j["random_cases"], 100000);
  std::set<std::string> groups;
  for (const auto& d : j["differences"]) groups.insert(d["group"].get<std::string>());
  EXPECT_EQ(groups, p.groups) << j["differences"].dump(2);
  if (!p.first_difference.empty()) {
    EXPECT_EQ(j["differences"][0]["what"], p.first_difference) << j["differences"].dump(2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ComparePairs,
    testing::Values(
        Pair{"itself", built("dolvy_module"), built("dolvy_module"), 0, {}, ""},
        // Two NaNs meeting in a product give the payload of the operand the
        // compiler put first, which GCC and Clang do not always agree on.
        Pair{"other_compiler", built("dolvy_module"), other_compiler_build(), 0, {}, "", "--any-nan"},
        Pair{"folded_pow",
             built("dolvy_module"),
             MODIFIED_FOLDED_POWER_PATH,
             1,
             {"values"},
             "equation 0 method slot 3"},
        Pair{"extra_finite_check",
             built("dolvy_module"),
             MODIFIED_EXTRA_FINITE_CHECK_PATH,
             1,
             {"behaviour"},
             "tox_is_finite calls of equation 1 method slot 0"},
        Pair{"unguarded_setup",
             built("dolvy_module"),
             BROKEN_UNGUARDED_SETUP_PATH,
             1,
             {"behaviour"},
             "setup and cleanup with a failing tox_calloc"},
        Pair{"moved_range", built("dolvy_module"), BROKEN_MOVED_RANGE_PATH, 1, {"declaration"}, "builder call 25"},
        // Writes past the record's three slots, into the room the loader leaves
        // there (so not into its frame: AddressSanitizer has nothing to report).
        Pair{"entry_overwrite",
             built("dolvy_module"),
             BROKEN_ENTRY_OVERWRITE_PATH,
             1,
             {"declaration"},
             "entry point, line 1",
             ""},
        Pair{"own_group",
             built("dolvy_module"),
             BROKEN_OWN_GROUP_PATH,
             1,
             {"declaration"},
             "with null handles, builder call 39"},
        Pair{"name_twice",
             built("dolvy_module"),
             BROKEN_NAME_TWICE_PATH,
             1,
             {"declaration"},
             "parameter names asked, in order"},
        Pair{"other_component",
             built("dolvy_module"),
             built("dolvy2_module"),
             1,
             {"declaration", "values", "behaviour"},
             ""},
        Pair{"crashing_callback",
             built("dolvy_module"),
             MODIFIED_CRASHING_CALLBACK_PATH,
             3,  // a module fault, as in every command
             {},
             "the evaluation of the callbacks: the module crashed with SIGSEGV",
             "",
             true},
        Pair{"not_a_module", built("dolvy_module"), NOT_A_MODULE_PATH, 2, {}, "no kazFunction"}),
    [](const testing::TestParamInfo<Pair>& info) { return info.param.name; });

// The folded pow is found within the default cases, and the inputs the
// report gives make each file's residual come out as reported.
TEST(CompareReport, ItsInputsReproduceTheDifferenceThroughEval) {
  const std::string dolvy = built("dolvy_module");
  const auto r = run_vorsa({"compare", "--json", dolvy, MODIFIED_FOLDED_POWER_PATH});
  ASSERT_EQ(r.status, 1) << r.out;
  const auto d = nlohmann::json::parse(r.out)["differences"].at(0);
  ASSERT_EQ(d["callback"], "equation 0 method slot 3");
  for (const auto& [side, file] :
       {std::pair<const char*, std::string>{"a", dolvy}, {"b", MODIFIED_FOLDED_POWER_PATH}}) {
    const auto e =
        run_program("/bin/bash",
                    {"-c", fmt::format("\"$0\" eval \"$1\" --json {}", d["eval_arguments"][side].get<std::string>()),
                     vorsa_path(), file});
    ASSERT_LE(e.status, 1) << d.dump(2);
    const auto eval = nlohmann::json::parse(e.out);
    const auto& slot3 = eval["equations"][0]["methods"][1];
    ASSERT_EQ(slot3["slot"], 3);
    const auto reported = d[std::string(side) + "_output"]["doubles"][0]["bits"].get<std::string>();
    EXPECT_EQ(slot3["bits"].get<std::string>(), reported) << side;
  }
  EXPECT_NE(d["a_output"]["doubles"][0]["bits"], d["b_output"]["doubles"][0]["bits"]);
}

// Past 4096 blocks of 256 cases the blocks grow: a run of 2,000,000 cases
// per callback is read back, its differing cases found batch by batch, and
// each first differing case shows two different outputs.
TEST(CompareReport, TakesMillionsOfCases) {
  for (const std::string& b : {std::string(MODIFIED_FOLDED_POWER_PATH), built("dolvy2_module")}) {
    const auto r = run_vorsa({"compare", "--json", "--seed", "3", "--cases", "2000000", built("dolvy_module"), b});
    ASSERT_EQ(r.status, 1) << show(r);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["random_cases"], 2000000);
    std::size_t values = 0;
    for (const auto& d : j["differences"]) {
      if (d["group"] != "values" || !d.contains("case")) continue;
      ++values;
      EXPECT_GT(d["differing_blocks"]["of"], 4000) << d["what"];  // at most 4096 blocks, of 489 cases or more
      EXPECT_LE(d["differing_blocks"]["of"], 4096) << d["what"];
      EXPECT_NE(d["a_output"]["hex"], d["b_output"]["hex"]) << d["what"];
    }
    EXPECT_GE(values, 1u) << j["differences"].dump(2);
  }
}

// Builds whose only difference is which NaN's payload an operation keeps are
// told apart from builds that differ in value, and pointed to --any-nan.
TEST(CompareReport, NamesADifferenceInNaNPayloadsAlone) {
  struct Row {
    std::string b;
    bool nan_payloads_only;
  };
  for (const auto& row : {Row{other_compiler_build(), true}, Row{MODIFIED_FOLDED_POWER_PATH, false}}) {
    if (row.b.empty()) continue;  // no build from the other compiler here
    const std::vector<std::string> args = {"compare", "--seed", "7", built("dolvy_module"), row.b};
    auto json_args = args;
    json_args.insert(json_args.begin() + 1, "--json");
    const auto j = nlohmann::json::parse(run_vorsa(json_args).out);
    ASSERT_FALSE(j["differences"].empty()) << row.b;
    for (const auto& d : j["differences"]) EXPECT_EQ(d["nan_payloads_only"], row.nan_payloads_only) << d.dump(2);
    const auto text = run_vorsa(args);
    ASSERT_EQ(text.status, 1) << show(text);
    const std::string summary = text.out.substr(0, text.out.find('\n'));
    EXPECT_EQ(summary.find("only in NaN payloads") != std::string::npos, row.nan_payloads_only) << summary;
    EXPECT_EQ(summary.find("--any-nan") != std::string::npos, row.nan_payloads_only) << summary;
    EXPECT_EQ(text.out.find(": differs only in NaN payloads on ") != std::string::npos, row.nan_payloads_only);
  }
}

// Every replay line the text report prints runs as it is in bash: files in a
// folder whose name needs quoting, NaN inputs, cases with parameters at +0,
// a module with fewer variables and parameters than the other.
TEST(CompareReport, ItsReplayLinesRunInAShell) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / "compare's replay $dir";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto copy = [&](const std::string& file, const std::string& name) {
    fs::copy_file(file, dir / name, fs::copy_options::overwrite_existing);
    return (dir / name).string();
  };
  const std::string dolvy = copy(built("dolvy_module"), "dolvy module.so");
  std::vector<std::string> others = {MODIFIED_FOLDED_POWER_PATH, MODIFIED_EXTRA_FINITE_CHECK_PATH,
                                     built("dolvy2_module"), built("dolvy3_module")};
  if (*other_compiler_build()) others.push_back(other_compiler_build());
  const std::string path = fs::path(vorsa_path()).parent_path().string();
  std::size_t lines = 0;
  for (std::size_t k = 0; k < others.size(); ++k) {
    const std::string other = copy(others[k], fmt::format("other {}.so", k));
    const auto r = run_vorsa({"compare", "--seed", "11", "--cases", "20000", dolvy, other});
    ASSERT_EQ(r.status, 1) << show(r);
    std::istringstream report(r.out);
    for (std::string line; std::getline(report, line);) {
      const auto at = line.find("vorsa eval ");
      if (at == std::string::npos) continue;
      ++lines;
      const auto e = run_program("/bin/bash", {"-c", "PATH='" + path + "':\"$PATH\"\n" + line.substr(at)});
      EXPECT_LE(e.status, 1) << line << "\n" << show(e);
      EXPECT_NE(e.out.find("equation 0"), std::string::npos) << line << "\n" << show(e);
    }
  }
  EXPECT_GE(lines, 2 * others.size());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorsa::test
