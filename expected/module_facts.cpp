// vorsa_module_facts: the files the build makes from the table of what each
// module must be (module_expectations.h), so that a new row is all a new
// tank needs:
//
//   vorsa_module_facts table <out.json>
//       the table as JSON, for the Python tests and scripts;
//   vorsa_module_facts inspect <module> <out.json>
//       the description `vorsa inspect --json` must print for the module,
//       written from its row and the tank shape every module shares (below),
//       never from the module itself;
//   vorsa_module_facts fmu-start <module> <out.json>
//       the start values of the module's FMUs: a physical opening area, tank
//       area and g under the module's own names for them.
//
// Each output is written beside its target and renamed over it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module_expectations.h"

namespace {

using nlohmann::json;
using vorsa::expected::ModuleShape;
using vorsa::expected::Span;
using vorsa::expected::Term;

// The FMUs' start values: a tank of 1 m² drained through 1 dm² under
// Earth's gravity, so that an FMU run as shipped empties visibly.
constexpr double start_opening_area = 0.01;
constexpr double start_tank_area = 1.0;
constexpr double start_gravity = 9.81;

const ModuleShape& row(const std::string& name) {
  const auto* shape = vorsa::expected::find(name);
  if (shape == nullptr) throw std::runtime_error(name + " is built but has no row in module_expectations.h");
  return *shape;
}

std::string name_at(const ModuleShape& m, int position) {
  return std::string(m.parameters[static_cast<std::size_t>(position)]);
}

json range(const ModuleShape& m, const Span& s) {
  const std::string text = std::string(m.qualified_name) + ":" + std::to_string(s.begin_line) + ":" +
                           std::to_string(s.begin_column) + "-" + std::to_string(s.end_line) + ":" +
                           std::to_string(s.end_column);
  return {{"begin_line", s.begin_line},
          {"begin_column", s.begin_column},
          {"end_line", s.end_line},
          {"end_column", s.end_column},
          {"qualified_name", std::string(m.qualified_name)},
          {"text", text}};
}

json terms(std::span<const Term> ts) {
  json out = json::array();
  for (const auto& t : ts) out.push_back({{"variable", t.variable}, {"coefficient", t.coefficient}});
  return out;
}

json span_json(const Span& s) {
  return {{"begin_line", s.begin_line},
          {"begin_column", s.begin_column},
          {"end_line", s.end_line},
          {"end_column", s.end_column}};
}

json table() {
  json out = json::array();
  for (const auto& m : vorsa::expected::modules) {
    json equations = json::array();
    for (const auto& e : m.equations) equations.push_back(span_json(e));
    json parameters = json::array();
    for (const auto& p : m.parameters) parameters.push_back(std::string(p));
    out.push_back({{"name", std::string(m.name)},
                   {"qualified_name", std::string(m.qualified_name)},
                   {"parameters", parameters},
                   {"variable_count", m.variable_count},
                   {"level", m.level},
                   {"flow", m.flow},
                   {"opening_area", m.opening_area},
                   {"tank_area", m.tank_area},
                   {"gravity", m.gravity},
                   {"eqn1", terms(m.eqn1)},
                   {"eqn2", terms(m.eqn2)},
                   {"assertion", span_json(m.assertion)},
                   {"equations", equations}});
  }
  return out;
}

// ---- the description of a tank ----------------------------------------------
//
// Every tank module is the same runtime with the same tank equations
// (components/tank_model), so its description differs from another's only
// in what its row says: names, sizes, the variables each equation reads and
// the source ranges. The rest, written here, is the shape they share.

json slot(int number, const char* role, int bytes, json depends_on = json::array()) {
  return {{"slot", number}, {"role", role}, {"bytes", bytes}, {"depends_on", std::move(depends_on)}};
}

json index_list(int number, const json& indices) {
  json s = slot(number, indices.empty() ? "empty_list" : "index_list", 4 * (static_cast<int>(indices.size()) + 1));
  s["indices"] = indices;
  return s;
}

json flag(int number, int value) {
  json s = slot(number, "flag", 1);
  s["value"] = value;
  return s;
}

json variables_of(std::span<const Term> ts) {
  json out = json::array();
  for (const auto& t : ts) out.push_back(t.variable);
  return out;
}

json row_method(const ModuleShape& m, std::span<const Term> ts) {
  json s = slot(0, "row", 8 * m.variable_count);
  s["length"] = m.variable_count;
  json nonzero = json::array();
  for (const auto& t : ts) nonzero.push_back({{"variable", t.variable}, {"value", t.coefficient}});
  s["nonzero"] = nonzero;
  return s;
}

json equation(const ModuleShape& m, int index, json methods, json param_methods) {
  return {{"index", index},
          {"linearity", index == 0 ? "nonlinear" : "linear"},
          {"methods", std::move(methods)},
          {"param_methods", std::move(param_methods)},
          {"range", range(m, m.equations[index])},
          {"switched_linear", index == 0 ? 0 : 1}};
}

// The tank's variables by role, in variable order: the level and the flow
// equation 0 reads, and the inflows, the -1 terms of equation 1.
json variable_roles(const ModuleShape& m) {
  std::vector<int> inflows;
  for (const auto& t : m.eqn1)
    if (t.coefficient == -1.0) inflows.push_back(t.variable);
  std::vector<std::pair<int, json>> roles{{m.level, {{"variable", m.level}, {"role", "level"}, {"unit", "m"}}},
                                          {m.flow, {{"variable", m.flow}, {"role", "flow"}, {"unit", "m³/s"}}}};
  for (std::size_t k = 0; k < inflows.size(); ++k)
    roles.push_back({inflows[k],
                     {{"variable", inflows[k]},
                      {"role", inflows.size() == 1 ? std::string("inflow") : "inflow" + std::to_string(k + 1)},
                      {"unit", "m³/s"}}});
  std::sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& r : roles) out.push_back(std::move(r.second));
  return out;
}

json inspect(const ModuleShape& m) {
  const json reads_all = {"variables", "parameters"};
  const json level_flow = {m.level, m.flow};
  const json none = json::array();

  json derivatives = slot(8, "derivatives", 16, reads_all);
  derivatives["count"] = 2;
  json eqn0 = equation(m, 0,
                       {index_list(1, none), slot(3, "residual", 8, reads_all), flag(4, 1), index_list(7, level_flow),
                        derivatives, index_list(9, none), index_list(11, level_flow)},
                       json::array());
  json eqn1 = equation(m, 1,
                       {slot(0, "constant", 8, {"parameters"}), index_list(1, none), flag(6, 0), index_list(7, none),
                        index_list(9, none), index_list(11, variables_of(m.eqn1))},
                       json::array({row_method(m, m.eqn1)}));
  json eqn2 =
      equation(m, 2,
               {index_list(1, none), index_list(7, none), index_list(9, none), index_list(11, variables_of(m.eqn2))},
               json::array({row_method(m, m.eqn2)}));

  json assertion_check = slot(1, "assertion_check", 4, {"parameters"});
  assertion_check["size"] = 1;
  json mode_flag = slot(9, "mode_flag", 4, {"mode"});
  mode_flag["size"] = 1;
  json group_list = index_list(15, none);
  group_list["size"] = 0;

  json parameters = json::array();
  for (const auto& p : m.parameters) parameters.push_back(std::string(p));
  const json no_crossings = {{"count", 0}, {"present", false}};
  return {{"format", "vorsa-inspect/2"},
          {"assertions",
           {{{"identifier", "equation_language:matrix:NonZeroInputRequired"},
             {"message", "Input must be non zero"},
             {"range", range(m, m.assertion)}}}},
          {"setup", true},
          {"cleanup", true},
          {"equations", {eqn0, eqn1, eqn2}},
          {"group_slots", {assertion_check, mode_flag, group_list}},
          {"parameters", parameters},
          {"qualified_name", std::string(m.qualified_name)},
          {"variable_count", m.variable_count},
          {"variable_roles", variable_roles(m)},
          {"zero_crossings", {{"declared", true}, {"lists", {no_crossings, no_crossings}}}}};
}

json fmu_start(const ModuleShape& m) {
  return {{name_at(m, m.opening_area), start_opening_area},
          {name_at(m, m.tank_area), start_tank_area},
          {name_at(m, m.gravity), start_gravity}};
}

// Writes `doc` as `vorsa inspect --json` prints (two spaces, a final
// newline) to a file beside `target`, then renames it over `target`.
void write(const std::filesystem::path& target, const json& doc) {
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, target);
}

int usage() {
  std::cerr << "usage: vorsa_module_facts table <out.json>\n"
               "       vorsa_module_facts inspect|fmu-start <module> <out.json>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "table" && argc == 3) {
      write(argv[2], table());
    } else if (command == "inspect" && argc == 4) {
      write(argv[3], inspect(row(argv[2])));
    } else if (command == "fmu-start" && argc == 4) {
      write(argv[3], fmu_start(row(argv[2])));
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "vorsa_module_facts: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
