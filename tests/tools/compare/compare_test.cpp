// vorsa compare on pairs of modules, one table: what each pair must give
// (exit status, the groups its differences fall in), and for the folded pow
// that the reported inputs reproduce the difference through vorsa eval.
#include <fmt/format.h>
#include <gtest/gtest.h>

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
    std::vector<std::string> args = {"eval", file, "--json"};
    std::istringstream words(d["eval_arguments"][side].get<std::string>());
    for (std::string w; words >> w;) args.push_back(w);
    const auto e = run_vorsa(args);
    ASSERT_LE(e.status, 1) << d.dump(2);
    const auto eval = nlohmann::json::parse(e.out);
    const auto& slot3 = eval["equations"][0]["methods"][1];
    ASSERT_EQ(slot3["slot"], 3);
    const auto reported = d[std::string(side) + "_output"]["doubles"][0]["bits"].get<std::string>();
    EXPECT_EQ(slot3["bits"].get<std::string>(), reported) << side;
  }
  EXPECT_NE(d["a_output"]["doubles"][0]["bits"], d["b_output"]["doubles"][0]["bits"]);
}

}  // namespace
}  // namespace vorsa::test
