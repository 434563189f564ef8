// The vorsa tool as its users run it: the built binary, started as a child
// process, for every success and error path of inspect and eval, and the
// inspect --json output of each module against its golden file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "module_table.h"
#include "run_vorsa.h"

namespace vorsa::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path scratch_dir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(testing::TempDir()) / ("vorsa_cli." + std::to_string(getpid())) / name;
  fs::create_directories(dir);
  return dir;
}

fs::path write_file(const std::string& name, const std::string& text) {
  const fs::path p = scratch_dir() / name;
  std::ofstream(p) << text;
  return p;
}

json parse_json(const VorsaRun& r) {
  try {
    return json::parse(r.out);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "stdout is not JSON: " << e.what() << "\n" << show(r);
    return {};
  }
}

// ---------------------------------------------------------------------------
// Per module: golden description, text description, one evaluation.

class CliModuleTest : public testing::TestWithParam<KnownModule> {};

TEST_P(CliModuleTest, InspectJsonMatchesGoldenFile) {
  const auto& known = GetParam();
  const VorsaRun r = run_vorsa({"inspect", known.path, "--json"});
  ASSERT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(r.err, "");
  const fs::path golden = fs::path(GOLDEN_DIR) / (std::string(known.name) + ".inspect.json");
  // Made by the build from the module's row of the table, not from the module.
  ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: the build makes it from module_expectations.h";
  const json expected = json::parse(read_text(golden));
  const json actual = parse_json(r);
  EXPECT_TRUE(actual == expected) << "differences from " << golden << ":\n" << json::diff(expected, actual).dump(2);
  // Byte for byte too: the printed form is part of what is kept stable.
  if (actual == expected) {
    EXPECT_TRUE(r.out == read_text(golden)) << "same JSON, printed differently:\n" << r.out;
  }
  // Nothing that varies between builds or machines.
  EXPECT_EQ(r.out.find("0x"), std::string::npos) << "an address in the description";
  EXPECT_EQ(r.out.find(fs::path(known.path).parent_path().string()), std::string::npos) << "a path in the description";
}

TEST_P(CliModuleTest, InspectJsonAgreesWithTheModuleTable) {
  const auto& known = GetParam();
  const json j = parse_json(run_vorsa({"inspect", known.path, "--json"}));
  EXPECT_EQ(j["format"], "vorsa-inspect/2");
  EXPECT_EQ(j["qualified_name"], known.qualified_name);
  EXPECT_EQ(j["variable_count"], known.variable_count);
  EXPECT_EQ(j["parameters"], json(known.parameter_names()));
  ASSERT_EQ(j["equations"].size(), 3u);
  for (int e = 0; e < 3; ++e) {
    const auto& want = known.equations[e];
    const auto& range = j["equations"][e]["range"];
    EXPECT_EQ(range["text"], fmt::format("{}:{}:{}-{}:{}", known.qualified_name, want.begin_line, want.begin_column,
                                         want.end_line, want.end_column));
    EXPECT_EQ(j["equations"][e]["linearity"], e == 0 ? "nonlinear" : "linear");
  }
  auto role_at = [&](const json& list, int slot) -> json {
    for (const auto& m : list)
      if (m["slot"] == slot) return m;
    return {};
  };
  const auto& eq0 = j["equations"][0]["methods"];
  EXPECT_EQ(role_at(eq0, 3)["role"], "residual");
  EXPECT_EQ(role_at(eq0, 8)["role"], "derivatives");
  EXPECT_EQ(role_at(eq0, 8)["count"], 2);
  EXPECT_EQ(role_at(eq0, 11)["indices"], json({known.level, known.flow}));
  EXPECT_EQ(role_at(eq0, 4)["value"], 1);
  EXPECT_EQ(role_at(j["equations"][1]["methods"], 6)["value"], 0);
  EXPECT_EQ(role_at(j["equations"][1]["methods"], 0)["role"], "constant");
  const std::span<const expected::Term> terms[2] = {known.eqn1, known.eqn2};
  for (int e = 1; e <= 2; ++e) {
    const json row = role_at(j["equations"][e]["param_methods"], 0);
    EXPECT_EQ(row["role"], "row");
    EXPECT_EQ(row["length"], known.variable_count);
    json want = json::array(), indices = json::array();
    for (const auto& t : terms[e - 1]) {
      want.push_back({{"variable", t.variable}, {"value", t.coefficient}});
      indices.push_back(t.variable);
    }
    EXPECT_EQ(row["nonzero"], want) << "equation " << e;
    EXPECT_EQ(role_at(j["equations"][e]["methods"], 11)["indices"], indices);
  }
  EXPECT_EQ(role_at(j["group_slots"], 1)["role"], "assertion_check");
  EXPECT_EQ(role_at(j["group_slots"], 9)["role"], "mode_flag");
  EXPECT_EQ(role_at(j["group_slots"], 15)["role"], "empty_list");
  EXPECT_EQ(role_at(j["group_slots"], 15)["size"], 0);
  ASSERT_EQ(j["assertions"].size(), 1u);
  EXPECT_EQ(j["assertions"][0]["message"], "Input must be non zero");
  EXPECT_EQ(j["assertions"][0]["identifier"], "equation_language:matrix:NonZeroInputRequired");
  EXPECT_EQ(j["assertions"][0]["range"]["begin_column"], known.assertion.begin_column);
  EXPECT_EQ(j["zero_crossings"]["lists"], json::parse(R"([{"present":false,"count":0},{"present":false,"count":0}])"));
}

TEST_P(CliModuleTest, InspectTextNamesEverything) {
  const auto& known = GetParam();
  const VorsaRun r = run_vorsa({"inspect", known.path});
  ASSERT_EQ(r.status, 0) << show(r);
  EXPECT_NE(r.out.find("module          " + known.path + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qualified name  " + std::string(known.qualified_name) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("variables       {}\n", known.variable_count)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("index list [{} level, {} flow]", known.level, known.flow)), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"Input must be non zero\"  equation_language:matrix:NonZeroInputRequired"), std::string::npos);
  EXPECT_NE(r.out.find("mode flag"), std::string::npos);
}

// The tank's variables by role, as the module's row in the table gives them:
// "x4 level [m]", the inflows the -1 terms of equation 1 ("inflow" for one,
// "inflow1", ... for several).
struct ExpectedRole {
  int variable;
  std::string role, unit;
};
std::vector<ExpectedRole> expected_roles(const KnownModule& m) {
  std::vector<int> inflows;
  for (const auto& t : m.eqn1)
    if (t.coefficient == -1.0) inflows.push_back(t.variable);
  std::vector<ExpectedRole> roles{{m.level, "level", "m"}, {m.flow, "flow", "m³/s"}};
  for (std::size_t k = 0; k < inflows.size(); ++k)
    roles.push_back({inflows[k], inflows.size() == 1 ? "inflow" : fmt::format("inflow{}", k + 1), "m³/s"});
  std::sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.variable < b.variable; });
  return roles;
}

// inspect, eval and solve name each of the tank's variables by its role and
// unit beside its index, in text and JSON; a variable given by its role is
// the one given by its index, to the bit.
TEST_P(CliModuleTest, TheTanksVariablesAreNamedByRoleInEveryCommand) {
  const auto& known = GetParam();
  const auto roles = expected_roles(known);
  std::string listed;
  json as_json = json::array();
  for (const auto& r : roles) {
    listed += fmt::format("{}x{} {} [{}]", listed.empty() ? "" : ", ", r.variable, r.role, r.unit);
    as_json.push_back({{"variable", r.variable}, {"role", r.role}, {"unit", r.unit}});
  }
  const VorsaRun text = run_vorsa({"inspect", known.path});
  EXPECT_NE(text.out.find("\nroles           " + listed + "\n"), std::string::npos) << text.out;
  const auto inflow = roles[1].role == "flow" ? roles[2] : roles[1];
  EXPECT_NE(text.out.find(fmt::format("x{} {} = -1", inflow.variable, inflow.role)), std::string::npos) << text.out;
  EXPECT_EQ(parse_json(run_vorsa({"inspect", known.path, "--json"}))["variable_roles"], as_json);

  const std::vector<std::string> params{"--param",        known.opening_area_name() + "=0.01",
                                        "--param",        known.gravity_name() + "=9.81",
                                        "--param",        known.tank_area_name() + "=2",
                                        "--allow-missing"};
  auto run = [&](std::vector<std::string> args, const std::string& var) {
    args.insert(args.begin() + 1, known.path);
    args.insert(args.end(), params.begin(), params.end());
    args.insert(args.end(), {"--var", var});
    return run_vorsa(args);
  };
  const std::string by_index = fmt::format("{}=0.5", known.level);
  const VorsaRun eval = run({"eval"}, "level=0.5");
  ASSERT_EQ(eval.status, 0) << show(eval);
  EXPECT_NE(eval.out.find(fmt::format("x{} level [m] = 0.5, ", known.level)), std::string::npos) << eval.out;
  EXPECT_NE(eval.out.find(fmt::format("[{} level, {} flow]", known.level, known.flow)), std::string::npos) << eval.out;
  const VorsaRun eval_json = run({"eval", "--json", "--bits"}, "level=0.5");
  EXPECT_EQ(eval_json.out, run({"eval", "--json", "--bits"}, by_index).out);
  EXPECT_EQ(parse_json(eval_json)["variable_roles"], as_json);

  const VorsaRun solve = run({"solve"}, "level=0.5");
  ASSERT_EQ(solve.status, 0) << show(solve);
  EXPECT_EQ(solve.out, run({"solve"}, by_index).out);
  EXPECT_NE(solve.out.find(fmt::format("solved for the flow (variable {}, in m³/s) with the level (variable {}, in m) "
                                       "= 0.5\n",
                                       known.flow, known.level)),
            std::string::npos)
      << solve.out;
  const json solved = parse_json(run({"solve", "--json"}, "level=0.5"));
  EXPECT_EQ(solved["unit"], "m³/s");
  EXPECT_EQ(solved["known"]["unit"], "m");
  EXPECT_EQ(parse_json(run({"solve", "--json", "--for", "level"}, "flow=0.01"))["unit"], "m");
}

// Sodtok = 2, g = 0.5, level 1, flow 3: D = 4, residual 1 - 9/4, derivatives
// 1 and -(3*2*4)/16; the tank area comes back negated.
TEST_P(CliModuleTest, EvalAtOnePoint) {
  const auto& known = GetParam();
  const VorsaRun r = run_vorsa({"eval", known.path, "--json", "--bits", "--param", known.opening_area_name() + "=2",
                                "--param", known.gravity_name() + "=0x1p-1", "--param", known.tank_area_name() + "=2.5",
                                "--var", fmt::format("{}=1", known.level), "--var", fmt::format("{}=3", known.flow)});
  ASSERT_EQ(r.status, 0) << show(r);
  const json j = parse_json(r);
  EXPECT_EQ(j["format"], "vorsa-eval/2");
  const auto& eq0 = j["equations"][0]["methods"];
  for (const auto& m : eq0) {
    if (m["role"] == "residual") {
      EXPECT_EQ(m["value"], -1.25);
      EXPECT_EQ(m["bits"], "0xbff4000000000000");
    }
    if (m["role"] == "derivatives") {
      EXPECT_EQ(m["values"], json({1.0, -1.5}));
    }
  }
  for (const auto& m : j["equations"][1]["methods"])
    if (m["role"] == "constant") {
      EXPECT_EQ(m["value"], -2.5);
    }
  EXPECT_EQ(j["variables"].size(), static_cast<std::size_t>(known.variable_count));
  EXPECT_EQ(j["variables"][known.flow], 3.0);
  EXPECT_EQ(j["assertions"][0]["holds"], true);
  EXPECT_EQ(j["assertion_failed"], false);
  const auto& params = j["parameters"];
  ASSERT_EQ(params.size(), known.parameters.size());
  EXPECT_EQ(params[known.opening_area]["supplied"], true);
  EXPECT_EQ(params[known.gravity]["value"], 0.5);
  EXPECT_EQ(params[0]["supplied"], false);
  EXPECT_EQ(params[0]["value"], 0.0);
}

TEST_P(CliModuleTest, VariableIndexMustBeBelowTheCount) {
  const auto& known = GetParam();
  EXPECT_EQ(run_vorsa({"eval", known.path, "--allow-missing", "--var", fmt::format("{}=1", known.variable_count - 1)})
                .status,
            1);
  const VorsaRun r =
      run_vorsa({"eval", known.path, "--allow-missing", "--var", fmt::format("{}=1", known.variable_count)});
  EXPECT_EQ(r.status, 2) << show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(fmt::format("error: variable index {} is outside the module's variables (it has {}",
                                   known.variable_count, known.variable_count)),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modules, CliModuleTest, testing::ValuesIn(known_modules()), module_name);

// ---------------------------------------------------------------------------
// eval on Vorsa.dolvy: numbers, the assertion, the mode, parameter files.

const std::string& dolvy() { return known_module("dolvy_module").path; }

std::string residual_line(const VorsaRun& r) {
  const auto at = r.out.find("residual ");
  return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
}

TEST(CliEval, AssertionFailureExitsOneWithMessageIdentifierAndLocation) {
  // g unset: the divisor is zero; the guarded division gives 1 - 9/1e-16.
  const VorsaRun r =
      run_vorsa({"eval", dolvy(), "--allow-missing", "--param", "Sodtok=2", "--var", "4=1", "--var", "6=3"});
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_NE(r.out.find("assertion       FAILED at Vorsa.dolvy:36:15-36:27: Input must be non zero "
                       "[equation_language:matrix:NonZeroInputRequired]"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(residual_line(r), "residual         -9e+16");
  EXPECT_NE(r.out.find("derivatives      [1, -0]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("g                  0  (not given)"), std::string::npos) << r.out;

  const json j =
      parse_json(run_vorsa({"eval", dolvy(), "--allow-missing", "--json", "--param", "Sodtok=2", "--param", "g=-0.0"}));
  EXPECT_EQ(j["assertion_failed"], true);
  EXPECT_EQ(j["assertions"][0]["holds"], false);
  EXPECT_EQ(j["assertions"][0]["range"], "Vorsa.dolvy:36:15-36:27");
  EXPECT_EQ(j["assertions"][0]["message"], "Input must be non zero");
}

TEST(CliEval, NumbersReadAndPrintExactly) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // a line of the text output
  };
  const std::vector<Case> cases = {
      {{"--param", "Sdolvy=0x1.8p+1", "--bits"}, "constant         -3 (0xc008000000000000)"},
      {{"--param", "Sdolvy=-0.0", "--bits"}, "constant         0 (0x0000000000000000)"},
      {{"--param", "Sdolvy=0"}, "constant         -0"},
      {{"--param", "Sdolvy=-inf"}, "constant         inf"},
      {{"--param", "Sdolvy=0.1", "--bits"}, "constant         -0.1 (0xbfb999999999999a)"},
      {{"--param", "Sdolvy=nan"}, "constant         -nan"},
      // A NaN divisor passes the check; the residual is NaN.
      {{"--param", "Sodtok=2", "--param", "g=nan"}, "assertion       holds  Vorsa.dolvy:36:15-36:27"},
      {{"--param", "Sodtok=2", "--param", "g=nan"}, "residual         nan"},
      // A tiny divisor: D = 2e-180, D*D underflows and is guarded.
      {{"--param", "Sodtok=1e-90", "--param", "g=1", "--var", "4=1", "--var", "6=3"}, "residual         -4.5e+180"},
      {{"--param", "Sodtok=1e-90", "--param", "g=1", "--var", "4=1", "--var", "6=3"},
       "derivatives      [1, -1.2e-163]"},
      {{"--param", "Sodtok=2", "--param", "g=0.5", "--var", "6=inf"}, "residual         inf"},
      {{"--param", "Sodtok=2", "--param", "g=0.5", "--var", "6=-0x1.8p+1", "--var", "4=0.25"},
       "derivatives      [1, 1.5]"},
      {{"--var", "4=1e-320", "--bits"}, "x4 level [m] = 1e-320 (0x00000000000007e8)"},
      // (A name given twice is refused: CliErrors.)
      {{"--param", "Sdolvy=2"}, "constant         -2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"eval", dolvy(), "--allow-missing"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const VorsaRun r = run_vorsa(args);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << show(r);
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << "expected '" << c.expected << "' in\n" << r.out;
  }
}

TEST(CliEval, ModeSetsElementZeroOfTheIntegerVector) {
  for (const auto& [mode, flag] :
       std::vector<std::pair<std::string, int>>{{"0", 0}, {"1", 1}, {"-1", 1}, {"2147483647", 1}, {"-2147483648", 1}}) {
    const json j = parse_json(run_vorsa({"eval", dolvy(), "--allow-missing", "--json", "--mode", mode}));
    EXPECT_EQ(j["mode"], std::stoll(mode));
    for (const auto& g : j["group_slots"])
      if (g["role"] == "mode_flag") {
        EXPECT_EQ(g["value"], flag) << "mode " << mode;
      }
  }
  EXPECT_EQ(run_vorsa({"eval", dolvy(), "--allow-missing", "--mode", "2147483648"}).status, 2);
  EXPECT_EQ(run_vorsa({"eval", dolvy(), "--allow-missing", "--mode", "one"}).status, 2);
}

TEST(CliEval, ParameterFile) {
  const auto file = write_file("p.json", R"({"Sodtok": 2, "g": "0x1p-1", "Sdolvy": "-0.0"})");
  VorsaRun r =
      run_vorsa({"eval", dolvy(), "--allow-missing", "--params", file.string(), "--var", "4=1", "--var", "6=3"});
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(residual_line(r), "residual         -1.25");
  EXPECT_NE(r.out.find("constant         0\n"), std::string::npos) << r.out;
  // --param adds to the file (a name in both is refused: CliErrors).
  const auto without_g = write_file("p_without_g.json", R"({"Sodtok": 2, "Sdolvy": "-0.0"})");
  r = run_vorsa({"eval", dolvy(), "--allow-missing", "--params", without_g.string(), "--param", "g=0", "--json"});
  EXPECT_EQ(r.status, 1) << show(r);
}

TEST(CliEval, HelpForEachSubcommand) {
  for (const std::string sub : {"inspect", "eval"}) {
    const VorsaRun r = run_vorsa({"help", sub});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_NE(r.out.find("--json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MODULE"), std::string::npos) << r.out;
  }
  EXPECT_NE(run_vorsa({"help", "eval"}).out.find("--bits"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A module laid out unlike the tank modules (other_layout_module.cpp).

TEST(CliOtherLayout, RolesComeFromWhatCallbacksWrite) {
  const VorsaRun r = run_vorsa({"inspect", OTHER_LAYOUT_MODULE_PATH, "--json"});
  ASSERT_EQ(r.status, 0) << show(r);
  const json j = parse_json(r);
  EXPECT_EQ(j["qualified_name"], "Other.layout");
  EXPECT_EQ(j["parameters"], json({"beta", "alpha"}));
  // The row is longer than one past the largest listed index.
  EXPECT_EQ(j["variable_count"], 4);
  const auto& e = j["equations"][0];
  EXPECT_EQ(e["linearity"], "undeclared");
  EXPECT_EQ(e["switched_linear"], nullptr);
  EXPECT_EQ(e["range"]["text"], "Other.layout:3:1-3:9");
  const json methods = json::parse(R"([
    {"slot": 2, "role": "residual", "bytes": 8, "depends_on": ["variables", "parameters"]},
    {"slot": 5, "role": "index_list", "bytes": 12, "depends_on": [], "indices": [0, 2]},
    {"slot": 6, "role": "derivatives", "bytes": 16, "depends_on": ["parameters"], "count": 2},
    {"slot": 12, "role": "flag", "bytes": 1, "depends_on": [], "value": 2}])");
  EXPECT_EQ(e["methods"], methods) << e["methods"].dump(2);
  const json row = json::parse(R"([{"slot": 3, "role": "row", "bytes": 32, "depends_on": [], "length": 4,
                                    "nonzero": [{"variable": 3, "value": 2.5}]}])");
  EXPECT_EQ(e["param_methods"], row) << e["param_methods"].dump(2);
  const json group = json::parse(R"([
    {"slot": 4, "size": 2, "role": "unknown", "bytes": 3, "depends_on": []},
    {"slot": 5, "size": null, "role": "none", "bytes": 0, "depends_on": []},
    {"slot": 6, "size": null, "role": "int_flag", "bytes": 4, "depends_on": [], "value": 1},
    {"slot": 7, "size": null, "role": "mode_flag", "bytes": 4, "depends_on": ["mode"]}])");
  EXPECT_EQ(j["group_slots"], group) << j["group_slots"].dump(2);
  EXPECT_EQ(j["assertions"], json::array());
  EXPECT_EQ(j["zero_crossings"], json::parse(R"({"declared": true, "lists": [{"present": true, "count": 2},
                                                                           {"present": false, "count": 0}]})"));

  // eval: no assertion, so exit 0 whatever the values; the second name the
  // setup asks for fills block element 1.
  const VorsaRun ev = run_vorsa({"eval", OTHER_LAYOUT_MODULE_PATH, "--json", "--param", "beta=2", "--param", "alpha=3",
                                 "--var", "0=1", "--var", "2=5", "--var", "3=7", "--mode", "-4"});
  ASSERT_EQ(ev.status, 0) << show(ev);
  const json v = parse_json(ev);
  EXPECT_EQ(v["equations"][0]["methods"][0]["value"], 3.0);  // x2 - x0 * beta
  EXPECT_EQ(v["equations"][0]["methods"][2]["values"], json({-2.0, 1.0}));
  EXPECT_EQ(v["group_slots"][0]["hex"], "070707");
  EXPECT_EQ(v["group_slots"][3]["value"], 1);
  EXPECT_EQ(v["assertion_failed"], false);
  EXPECT_EQ(run_vorsa({"eval", OTHER_LAYOUT_MODULE_PATH, "--var", "4=1"}).status, 2);
  EXPECT_NE(run_vorsa({"inspect", OTHER_LAYOUT_MODULE_PATH}).out.find("assertion       none declared\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Errors: exit 2, nothing on stdout, one clear message on stderr.

TEST(CliErrors, BadInputExitsTwoWithAMessage) {
  const auto text = write_file("not_a_module.so", "just text\n");
  const auto bad_json = write_file("bad.json", R"({"g": )");
  const auto not_object = write_file("list.json", "[1, 2]");
  const auto bad_value = write_file("value.json", R"({"g": [1]})");
  const auto bad_number = write_file("number.json", R"({"g": "1.5x"})");
  const auto unknown = write_file("unknown.json", R"({"gravity": 9.81})");
  const auto two_objects = write_file("two.json", R"({"Sodtok": 1}{"g": 2})");
  const auto trailing = write_file("trailing.json", R"({"Sodtok": 1} and more)");
  const auto huge = write_file("huge.json", R"({"g": 1e999})");
  const auto tiny = write_file("tiny.json", R"({"g": 1e-400})");
  const auto deep = write_file("deep.json", std::string(200000, '['));
  const auto twice = write_file("twice.json", R"({"g": 9.81, "Sodtok": 0.01, "g": 1})");
  const auto nul_key = write_file("nul_key.json", R"({"gr\u0000avity": 9.81})");
  const auto g_file = write_file("g.json", R"({"g": 2})");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of stderr
  };
  const std::vector<Case> cases = {
      {{"inspect", "/no/such/module.so"}, "error: /no/such/module.so: no such file"},
      {{"eval", "/no/such/module.so"}, "error: /no/such/module.so: no such file"},
      {{"inspect", text.string()}, "not a shared library (no ELF header)"},
      {{"inspect", scratch_dir().string()}, "is a directory, not a module"},
      {{"inspect", VORSA_PATH}, "cannot be loaded as a shared library"},
      {{"inspect", STAND_IN_HOST_PATH}, "no kazFunction: not a module for this host"},
      {{"eval", STAND_IN_HOST_PATH}, "no kazFunction: not a module for this host"},
      {{"eval", dolvy(), "--allow-missing", "--param", "gravity=9.81"},
       "error: unknown parameter 'gravity': the module asks for IN.density, IN.viscosity_kin, IN.bulk, IN.alpha, "
       "OUT.density, OUT.viscosity_kin, OUT.bulk, OUT.alpha, Sodtok, Sdolvy, g\n"},
      {{"eval", dolvy(), "--allow-missing", "--params", unknown.string()},
       "error: unknown parameter 'gravity': the module asks for IN.density"},
      {{"eval", dolvy(), "--allow-missing", "--param", "g=9.81.2"}, "error: malformed value of g '9.81.2'"},
      {{"eval", dolvy(), "--allow-missing", "--param", "g="}, "error: malformed value of g ''"},
      {{"eval", dolvy(), "--allow-missing", "--param", "g"}, "error: malformed assignment 'g': expected NAME=VALUE"},
      {{"eval", dolvy(), "--allow-missing", "--var", "4=abc"}, "error: malformed value of variable 4 'abc'"},
      {{"eval", dolvy(), "--allow-missing", "--var", "x=1"},
       "error: unknown variable 'x': a variable is given by its index or by its role, level (variable 4), inflow "
       "(variable 5) and flow (variable 6)\n"},
      {{"eval", dolvy(), "--allow-missing", "--var", "levle=1"}, "(did you mean 'level'?)"},
      {{"eval", dolvy(), "--allow-missing", "--var", "-1=1"}, "error: malformed variable index '-1'"},
      {{"eval", dolvy(), "--allow-missing", "--var", "9=1"},
       "error: variable index 9 is outside the module's variables (it has 9: 0 to 8)"},
      {{"eval", dolvy(), "--allow-missing", "--params", "/no/such/params.json"},
       "error: cannot read parameter file '/no/such/params.json'"},
      {{"eval", dolvy(), "--allow-missing", "--params", bad_json.string()}, "error: invalid parameter file"},
      {{"eval", dolvy(), "--allow-missing", "--params", not_object.string()}, "expected an object of names to numbers"},
      {{"eval", dolvy(), "--allow-missing", "--params", bad_value.string()}, "the value of 'g' is not a number"},
      {{"eval", dolvy(), "--allow-missing", "--params", bad_number.string()}, "error: malformed value of g"},
      {{"inspect"}, "error: "},
      {{"eval", dolvy(), "--allow-missing", "--frobnicate"}, "error: unknown option '--frobnicate' for eval"},
      {{"eval", dolvy(), "--allow-missing", "--jsno"},
       "error: unknown option '--jsno' for eval; did you mean '--json'?"},
      {{"evl", dolvy()}, "error: unknown subcommand 'evl'; did you mean 'eval'?"},
      // Every parameter an equation reads is given, or --allow-missing says the zeros are meant.
      {{"eval", dolvy(), "--param", "Sodtok=2"},
       "error: parameters Sdolvy and g are not given: give them, or allow missing parameters (--allow-missing) to "
       "take them as +0\n"},
      {{"solve", dolvy(), "--param", "Sodtok=2", "--param", "g=1", "--var", "4=1"},
       "error: parameter Sdolvy is not given"},
      {{"simulate", dolvy(), "--level0", "1", "--stop-time", "1"},
       "error: parameters Sodtok, Sdolvy and g are not given"},
      {{"eval", dolvy(), "--allow-missing", "--param", "Sodtk=2"}, "Sdolvy, g (did you mean 'Sodtok'?)\n"},
      {{"simulate", dolvy(), "--param", "SDOLVY=1", "--level0", "1", "--stop-time", "1"}, "(did you mean 'Sdolvy'?)"},
      // Numbers and files, read strictly and alike everywhere.
      {{"eval", dolvy(), "--allow-missing", "--mode", "017"},
       "error: malformed --mode '017': a leading zero is not allowed"},
      {{"eval", dolvy(), "--allow-missing", "--mode", "0x10"}, "error: malformed --mode '0x10': no base prefix"},
      {{"eval", dolvy(), "--allow-missing", "--mode", ""}, "error: malformed --mode ''"},
      {{"eval", dolvy(), "--allow-missing", "--mode", "+1"}, "error: malformed --mode '+1'"},
      {{"eval", dolvy(), "--allow-missing", "--mode", "2147483648"}, "error: --mode '2147483648' is too large"},
      {{"eval", dolvy(), "--allow-missing", "--var", "04=1"}, "error: malformed variable index '04'"},
      {{"eval", dolvy(), "--allow-missing", "--param", "g=1e999"},
       "'1e999' is too large for a double: write inf if infinity is meant"},
      {{"eval", dolvy(), "--allow-missing", "--param", "g=-1e-400"},
       "'-1e-400' is too small for a double (it rounds to zero): write -0"},
      {{"eval", dolvy(), "--allow-missing", "--params", two_objects.string()}, "expected end of input"},
      {{"eval", dolvy(), "--allow-missing", "--params", trailing.string()}, "expected end of input"},
      {{"eval", dolvy(), "--allow-missing", "--params", huge.string()}, "'1e999' is too large for a double"},
      {{"eval", dolvy(), "--allow-missing", "--params", tiny.string()}, "rounds to zero"},
      {{"eval", dolvy(), "--allow-missing", "--params", deep.string()}, "nested deeper than 64 levels"},
      {{"eval", dolvy(), "--allow-missing", "--params", twice.string()}, "the key 'g' appears twice in one object"},
      // A parameter or a variable is given once: which value was meant is not for the tool to guess.
      {{"eval", dolvy(), "--allow-missing", "--param", "g=1", "--param", "g=9.81"},
       "error: parameter 'g' is given twice: as g=1 and as g=9.81\n"},
      {{"eval", dolvy(), "--allow-missing", "--params", g_file.string(), "--param", "g=9.81"},
       "error: parameter 'g' is given twice: in parameter file '" + g_file.string() + "' and as g=9.81\n"},
      {{"simulate", dolvy(), "--param", "Sodtok=1", "--param", "Sodtok=1", "--level0", "1", "--stop-time", "1"},
       "error: parameter 'Sodtok' is given twice"},
      {{"eval", dolvy(), "--allow-missing", "--var", "4=1", "--var", "4=2"},
       "error: variable 4 is given twice: 4=1 and 4=2\n"},
      {{"solve", dolvy(), "--allow-missing", "--var", "6=1", "--var", "4=1", "--var", "6=1"},
       "error: variable 6 is given twice: 6=1 and 6=1\n"},
      {{"eval", dolvy(), "--allow-missing", "--var", "level=1", "--var", "4=2"},
       "error: variable 4 is given twice: level=1 and 4=2\n"},
      {{"solve", dolvy(), "--allow-missing", "--var", "6=1", "--var", "flow=2"},
       "error: variable 6 is given twice: 6=1 and flow=2\n"},
      {{"eval", dolvy(), "--allow-missing", "--mode", "-2147483649"},
       "error: --mode '-2147483649' is too small: at least -2147483648\n"},
      // The message goes on past the NUL, which is shown.
      {{"eval", dolvy(), "--allow-missing", "--params", nul_key.string()},
       "error: unknown parameter 'gr\\x00avity': the module asks for IN.density"},
      {{"eval", dolvy(), "--allow-missing", "--params", scratch_dir().string()}, "it is a directory"},
      {{"eval", dolvy(), "--allow-missing", "--timeout", "0x1"}, "error: --timeout: malformed time limit"},
      {{"help", "frobnicate"}, "error: no subcommand 'frobnicate'"},
  };
  for (const auto& c : cases) {
    const VorsaRun r = run_vorsa(c.args);
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, 2) << "vorsa" << line << "\n" << show(r);
    EXPECT_EQ(r.out, "") << "vorsa" << line;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "vorsa" << line << "\nexpected '" << c.message << "' in:\n"
                                                        << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << "vorsa" << line << "\n" << r.err;
  }
}

// A parameter file's numbers keep their bits as the command line's do: -0
// its sign, hex floats and the non-finite their exact values, a subnormal its
// rounding.
TEST(CliEval, ParameterFileNumbersKeepTheirBits) {
  const auto file =
      write_file("exact.json", R"({"Sodtok": -0, "Sdolvy": "0x1.8p+1", "g": "-inf", "OUT.bulk": 4.9e-324})");
  const auto r = run_vorsa({"eval", dolvy(), "--allow-missing", "--params", file.string(), "--bits"});
  for (const char* line :
       {"Sodtok             -0 (0x8000000000000000)", "Sdolvy             3 (0x4008000000000000)",
        "g                  -inf (0xfff0000000000000)", "OUT.bulk           5e-324 (0x0000000000000001)"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
}

// One convention for doubles in every JSON form: finite values as numbers
// that read back to the same bits (-0.0 with its sign), the non-finite as
// "nan", "inf", "-inf", and with --bits each pattern beside its value, so a
// NaN's payload survives.
TEST(CliEval, JsonDoublesFollowOneConvention) {
  const json j = parse_json(run_vorsa({"eval", dolvy(), "--allow-missing", "--json", "--bits", "--param", "Sodtok=-0.0",
                                       "--param", "g=inf", "--param", "Sdolvy=-inf", "--var", "4=0.1"}));
  std::map<std::string, json> params;
  for (const auto& p : j["parameters"]) params[p["name"]] = p;
  ASSERT_TRUE(params["Sodtok"]["value"].is_number_float());
  EXPECT_TRUE(std::signbit(params["Sodtok"]["value"].get<double>()));
  EXPECT_EQ(params["Sodtok"]["bits"], "0x8000000000000000");
  EXPECT_EQ(params["g"]["value"], "inf");
  EXPECT_EQ(params["Sdolvy"]["value"], "-inf");
  EXPECT_EQ(j["variables"][4], 0.1);
  EXPECT_EQ(j["variable_bits"][4], "0x3fb999999999999a");
  const auto payload = write_file("nan.json", R"({"Sdolvy": "nan"})");
  const json n =
      parse_json(run_vorsa({"eval", dolvy(), "--allow-missing", "--json", "--bits", "--params", payload.string()}));
  for (const auto& p : n["parameters"])
    if (p["name"] == "Sdolvy") {
      EXPECT_EQ(p["value"], "nan");
      EXPECT_EQ(p["bits"], "0x7ff8000000000000");
    }
}

}  // namespace
}  // namespace vorsa::test
