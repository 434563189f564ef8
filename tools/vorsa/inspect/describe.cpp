#include "describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "cli_common.h"
#include "probe.h"

namespace vorsa::inspect {

using nlohmann::json;

namespace {

// Enough variables and integers for any index a callback may read.
constexpr std::size_t probe_variables = host::probe_buffer_size / 8;
constexpr std::size_t probe_integers = 16;

// What the probes found out about one callback.
struct Finding {
  std::string role;
  std::size_t bytes = 0;  // bytes written from the start of the buffer
  bool on_variables = false, on_parameters = false, on_mode = false;
  host::WriteProbe sample;  // at the reference point: filled parameters, zero variables, mode 0
};

bool same_output(const host::WriteProbe& a, const host::WriteProbe& b) {
  return a.written == b.written && a.bytes == b.bytes;
}

bool is_index_list(const std::vector<std::int32_t>& ints) {
  if (ints.empty() || ints.back() != -1) return false;
  return std::all_of(ints.begin(), ints.end() - 1, [](std::int32_t i) { return i >= 0 && i < (1 << 20); });
}

// Calls each callback at a small grid of points: parameters unset and set,
// three variable vectors, two modes, and reads its role off what it writes
// and on which inputs that depends.
class Prober {
 public:
  Prober(const host::Declaration& declaration, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) filled_.set(names[i], 1.5 + 0.25 * static_cast<double>(i));
    empty_instance_.emplace(declaration, empty_);
    filled_instance_.emplace(declaration, filled_);
    variables_[0].assign(probe_variables, 0.0);
    variables_[1].resize(probe_variables);
    variables_[2].resize(probe_variables);
    for (std::size_t i = 0; i < probe_variables; ++i) {
      variables_[1][i] = 1.25 + 0.5 * static_cast<double>(i);
      variables_[2][i] = -(0.75 + 0.375 * static_cast<double>(i));
    }
    modes_[0].assign(probe_integers, 0);
    modes_[1].assign(probe_integers, 0);
    modes_[1][0] = 1;
  }

  Finding probe(qel_callback_fn* callback) const {
    Finding f;
    if (!callback) {
      f.role = "none";
      return f;
    }
    // results[p][v][m]
    std::array<std::array<std::array<host::WriteProbe, 2>, 3>, 2> r;
    const host::Instance* instances[2] = {&*empty_instance_, &*filled_instance_};
    bool contiguous = true, same_size = true;
    for (int p = 0; p < 2; ++p)
      for (int v = 0; v < 3; ++v)
        for (int m = 0; m < 2; ++m) {
          r[p][v][m] = host::probe_write(*instances[p], callback, variables_[v], modes_[m]);
          contiguous = contiguous && r[p][v][m].contiguous;
          same_size = same_size && r[p][v][m].written == r[0][0][0].written;
        }
    for (int p = 0; p < 2; ++p)
      for (int v = 0; v < 3; ++v)
        for (int m = 0; m < 2; ++m) {
          if (!same_output(r[p][v][m], r[p][0][m])) f.on_variables = true;
          if (!same_output(r[p][v][m], r[0][v][m])) f.on_parameters = true;
          if (!same_output(r[p][v][m], r[p][v][0])) f.on_mode = true;
        }
    f.sample = r[1][0][0];
    f.bytes = 0;
    for (int p = 0; p < 2; ++p)
      for (int v = 0; v < 3; ++v)
        for (int m = 0; m < 2; ++m) f.bytes = std::max(f.bytes, r[p][v][m].written);
    const bool independent = !f.on_variables && !f.on_parameters && !f.on_mode;

    if (f.bytes == 0) {
      f.role = "none";
    } else if (!contiguous || !same_size) {
      f.role = "unknown";
    } else if (f.bytes == 1) {
      f.role = "flag";
    } else if (f.bytes % 4 == 0 && independent && is_index_list(host::int32s_of(f.sample))) {
      f.role = f.bytes == 4 ? "empty_list" : "index_list";
    } else if (f.bytes == 4 && all_zero_or_one(r)) {
      f.role = f.on_mode ? "mode_flag" : (f.on_parameters || f.on_variables) ? "assertion_check" : "int_flag";
    } else if (f.bytes == 8) {
      f.role = f.on_variables ? "residual" : "constant";
    } else if (f.bytes % 8 == 0) {
      // Decided between row and derivatives once the index lists are known.
      f.role = f.on_variables ? "derivatives" : "doubles";
    } else {
      f.role = "unknown";
    }
    return f;
  }

 private:
  template <typename R>
  static bool all_zero_or_one(const R& r) {
    for (const auto& pv : r)
      for (const auto& vm : pv)
        for (const auto& probe : vm) {
          const auto ints = host::int32s_of(probe);
          if (ints.size() != 1 || (ints[0] != 0 && ints[0] != 1)) return false;
        }
    return true;
  }

  host::ParameterSet empty_, filled_;
  std::optional<host::Instance> empty_instance_, filled_instance_;
  std::array<std::vector<double>, 3> variables_;
  std::array<std::vector<std::int32_t>, 2> modes_;
};

json range_json(const source_range* r) {
  if (!r) return nullptr;
  return {{"text", cli::format_range(*r)},
          {"qualified_name", r->qualified_name ? json(r->qualified_name) : json(nullptr)},
          {"begin_line", r->begin_line},
          {"begin_column", r->begin_column},
          {"end_line", r->end_line},
          {"end_column", r->end_column}};
}

json text_json(const char* s) { return s ? json(s) : json(nullptr); }

json depends_json(const Finding& f) {
  json d = json::array();
  if (f.on_variables) d.push_back("variables");
  if (f.on_parameters) d.push_back("parameters");
  if (f.on_mode) d.push_back("mode");
  return d;
}

// The fields every role has in the description, and those only the sample
// can give (indices, a constant flag's value, a row's non-zero entries).
json callback_json(int slot, const Finding& f) {
  json j = {{"slot", slot}, {"role", f.role}, {"bytes", f.bytes}, {"depends_on", depends_json(f)}};
  if (f.role == "index_list" || f.role == "empty_list") {
    auto ints = host::int32s_of(f.sample);
    ints.pop_back();
    j["indices"] = ints;
  } else if (f.role == "flag") {
    if (f.on_variables || f.on_parameters || f.on_mode)
      j["value"] = nullptr;
    else
      j["value"] = f.sample.bytes[0];
  } else if (f.role == "int_flag") {
    j["value"] = host::int32s_of(f.sample)[0];
  } else if (f.role == "row") {
    const auto values = host::doubles_of(f.sample);
    j["length"] = values.size();
    json nonzero = json::array();
    for (std::size_t i = 0; i < values.size(); ++i)
      if (std::bit_cast<std::uint64_t>(values[i]) != 0) nonzero.push_back({{"variable", i}, {"value", double_json(values[i])}});
    j["nonzero"] = nonzero;
  } else if (f.role == "derivatives") {
    j["count"] = f.bytes / 8;
  }
  return j;
}

struct Described {
  json description;
  // The findings in the order of the description, for evaluate_module.
  std::vector<std::pair<qel_callback_fn*, std::string>> roles;
};

Described describe(const host::Declaration& d) {
  const auto names = host::requested_parameter_names(d);
  Prober prober(d, names);

  struct Entry {
    int slot;
    qel_callback_fn* callback;
    Finding finding;
  };
  std::vector<std::vector<Entry>> methods(d.equations.size()), param_methods(d.equations.size());
  std::vector<Entry> group;
  for (std::size_t e = 0; e < d.equations.size(); ++e) {
    for (const auto& m : d.equations[e].methods) methods[e].push_back({m.slot, m.callback, prober.probe(m.callback)});
    for (const auto& m : d.equations[e].param_methods)
      param_methods[e].push_back({m.slot, m.callback, prober.probe(m.callback)});
  }
  for (const auto& g : d.group_slots) group.push_back({g.slot, g.callback, prober.probe(g.callback)});

  // The variable count: one past the largest listed index, or the longest
  // run of doubles that reads no variable (a coefficient row), if longer.
  std::size_t listed = 0;
  auto each = [&](auto&& fn) {
    for (auto& list : methods)
      for (auto& entry : list) fn(entry);
    for (auto& list : param_methods)
      for (auto& entry : list) fn(entry);
    for (auto& entry : group) fn(entry);
  };
  each([&](Entry& en) {
    if (en.finding.role != "index_list") return;
    for (std::int32_t i : host::int32s_of(en.finding.sample))
      if (i >= 0) listed = std::max(listed, static_cast<std::size_t>(i) + 1);
  });
  std::size_t variables = listed;
  each([&](Entry& en) {
    if (en.finding.role != "doubles") return;
    en.finding.role = en.finding.bytes / 8 >= listed ? "row" : "derivatives";
    if (en.finding.role == "row") variables = std::max(variables, en.finding.bytes / 8);
  });

  Described out;
  json& j = out.description;
  j["format"] = inspect_format;
  const char* qualified = nullptr;
  for (const auto& e : d.equations)
    if (!qualified && e.range() && e.range()->qualified_name) qualified = e.range()->qualified_name;
  if (!qualified && !d.assert_ranges.empty()) qualified = d.assert_ranges[0].qualified_name;
  j["qualified_name"] = text_json(qualified);
  j["variable_count"] = variables;
  j["parameters"] = names;

  json equations = json::array();
  for (std::size_t e = 0; e < d.equations.size(); ++e) {
    const auto& eq = d.equations[e];
    json je = {{"index", e}, {"range", range_json(eq.range())}};
    je["switched_linear"] = eq.linearity ? json(*eq.linearity) : json(nullptr);
    je["linearity"] = !eq.linearity ? "undeclared" : *eq.linearity ? "linear" : "nonlinear";
    je["methods"] = json::array();
    je["param_methods"] = json::array();
    for (const auto& en : methods[e]) {
      je["methods"].push_back(callback_json(en.slot, en.finding));
      out.roles.emplace_back(en.callback, en.finding.role);
    }
    for (const auto& en : param_methods[e]) {
      je["param_methods"].push_back(callback_json(en.slot, en.finding));
      out.roles.emplace_back(en.callback, en.finding.role);
    }
    equations.push_back(std::move(je));
  }
  j["equations"] = std::move(equations);

  json groups = json::array();
  for (std::size_t i = 0; i < group.size(); ++i) {
    json jg = callback_json(group[i].slot, group[i].finding);
    jg["size"] = d.group_slots[i].size ? json(*d.group_slots[i].size) : json(nullptr);
    groups.push_back(std::move(jg));
    out.roles.emplace_back(group[i].callback, group[i].finding.role);
  }
  j["group_slots"] = std::move(groups);

  json assertions = json::array();
  const std::size_t count = std::max(d.assert_ranges.size(), d.assert_records.size());
  for (std::size_t i = 0; i < count; ++i) {
    const source_range* r = i < d.assert_ranges.size() ? &d.assert_ranges[i] : nullptr;
    const assert_record* a = i < d.assert_records.size() ? &d.assert_records[i] : nullptr;
    assertions.push_back({{"range", range_json(r)},
                          {"message", a ? text_json(a->message) : json(nullptr)},
                          {"identifier", a ? text_json(a->identifier) : json(nullptr)}});
  }
  j["assertions"] = std::move(assertions);

  if (d.zero_crossings) {
    const auto& z = *d.zero_crossings;
    j["zero_crossings"] = {{"declared", true},
                           {"lists",
                            {{{"present", z.list0 != nullptr}, {"count", z.count0}},
                             {{"present", z.list1 != nullptr}, {"count", z.count1}}}}};
  } else {
    j["zero_crossings"] = {{"declared", false}, {"lists", json::array()}};
  }
  j["setup"] = d.setup != nullptr;
  j["cleanup"] = d.cleanup != nullptr;
  return out;
}

std::string list_text(const json& values) {
  std::string s;
  for (const auto& v : values) s += (s.empty() ? "" : ", ") + (v.is_string() ? v.get<std::string>() : v.dump());
  return s;
}

std::string depends_text(const json& c) {
  if (c["depends_on"].empty()) return "";
  std::string s;
  for (const auto& d : c["depends_on"]) s += (s.empty() ? "" : ", ") + (d == "mode" ? std::string("the mode") : d.get<std::string>());
  return " (reads " + s + ")";
}

std::string role_text(const json& c) {
  const std::string role = c["role"];
  if (role == "residual") return "residual, one double" + depends_text(c);
  if (role == "constant") return "constant, one double" + depends_text(c);
  if (role == "derivatives") return fmt::format("derivatives, {} doubles", c["bytes"].get<std::size_t>() / 8) + depends_text(c);
  if (role == "index_list") return "index list [" + list_text(c["indices"]) + "]";
  if (role == "empty_list") return "empty list";
  if (role == "flag") return c["value"].is_null() ? "flag" + depends_text(c) : "flag " + c["value"].dump();
  if (role == "int_flag") return "integer flag " + c["value"].dump();
  if (role == "assertion_check") return "assertion check, int32 0 or 1" + depends_text(c);
  if (role == "mode_flag") return "mode flag, int32 0 or 1" + depends_text(c);
  if (role == "row") {
    std::string s;
    for (const auto& e : c["nonzero"])
      s += fmt::format("{}x{} = {}", s.empty() ? "" : ", ", e["variable"].get<std::size_t>(), double_text(e["value"]));
    return fmt::format("row of {}: {}", c["length"].get<std::size_t>(), s.empty() ? "all +0" : s);
  }
  if (role == "none") return "writes nothing";
  return fmt::format("unknown, {} bytes", c["bytes"].get<std::size_t>());
}

std::string range_text(const json& r) { return r.is_null() ? "(no range)" : r["text"].get<std::string>(); }

}  // namespace

json double_json(double value) { return cli::json_double(value); }

std::string double_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : cli::format_double(value.get<double>());
}

json describe_declaration(const host::Declaration& declaration) { return describe(declaration).description; }

json describe_module(const host::Module& module) { return describe_declaration(module.declare()); }

std::size_t described_variable_count(const json& description) { return description.at("variable_count").get<std::size_t>(); }

json evaluate_module(const host::Module& module, const EvalPoint& point, bool with_bits) {
  const host::Declaration d = module.declare();
  Described described = describe(d);
  const json& desc = described.description;
  const std::size_t count = described_variable_count(desc);

  std::vector<double> variables(std::max(count, probe_variables), 0.0);
  for (const auto& [index, value] : point.variables) {
    if (index >= count)
      throw cli::UsageError(count == 0 ? fmt::format("variable index {} is outside the module's variables (it has none)", index)
                                       : fmt::format("variable index {} is outside the module's variables (it has {}: 0 to {})",
                                                     index, count, count - 1));
    variables[index] = value;
  }
  std::vector<std::int32_t> integers(probe_integers, 0);
  integers[0] = point.mode;

  const auto names = desc["parameters"].get<std::vector<std::string>>();
  host::Instance instance(d, point.parameters);

  json j;
  j["format"] = eval_format;
  j["qualified_name"] = desc["qualified_name"];
  j["variable_count"] = count;
  j["mode"] = point.mode;
  json params = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const double* given = point.parameters.find(names[i]);
    json p = {{"name", names[i]}, {"supplied", given != nullptr}};
    const double value = given ? *given : 0.0;
    p["value"] = double_json(value);
    if (with_bits) p["bits"] = cli::format_bits(value);
    params.push_back(std::move(p));
  }
  j["parameters"] = std::move(params);
  json vars = json::array(), var_bits = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    vars.push_back(double_json(variables[i]));
    var_bits.push_back(cli::format_bits(variables[i]));
  }
  j["variables"] = vars;
  if (with_bits) j["variable_bits"] = var_bits;

  bool checked = false, failed = false;
  std::size_t next = 0;
  auto evaluate = [&](const json& described_callback) {
    const auto& [callback, role] = described.roles[next++];
    json c = {{"slot", described_callback["slot"]}, {"role", role}};
    if (!callback) return c;
    const host::WriteProbe w = host::probe_write(instance, callback, variables, integers);
    if (role == "residual" || role == "constant" || role == "row" || role == "derivatives") {
      const auto values = host::doubles_of(w);
      json v = json::array(), b = json::array();
      for (double x : values) {
        v.push_back(double_json(x));
        b.push_back(cli::format_bits(x));
      }
      const bool single = role == "residual" || role == "constant";
      if (single && values.size() == 1) {
        c["value"] = v[0];
        if (with_bits) c["bits"] = b[0];
      } else {
        c["values"] = v;
        if (with_bits) c["bits"] = b;
      }
    } else if (role == "index_list" || role == "empty_list") {
      auto ints = host::index_list_of(w);
      if (!ints.empty()) ints.pop_back();
      c["indices"] = ints;
    } else if (role == "flag") {
      c["value"] = w.bytes.empty() ? json(nullptr) : json(w.bytes[0]);
    } else if (role == "assertion_check" || role == "mode_flag" || role == "int_flag") {
      const auto ints = host::int32s_of(w);
      c["value"] = ints.empty() ? json(nullptr) : json(ints[0]);
      if (role == "assertion_check" && !ints.empty()) {
        checked = true;
        failed = failed || ints[0] == 0;
      }
    } else if (role != "none") {
      std::string hex;
      for (unsigned char byte : w.bytes) hex += fmt::format("{:02x}", byte);
      c["hex"] = hex;
    }
    return c;
  };

  json equations = json::array();
  for (const auto& e : desc["equations"]) {
    json je = {{"index", e["index"]}, {"range", e["range"].is_null() ? json(nullptr) : e["range"]["text"]}};
    je["methods"] = json::array();
    je["param_methods"] = json::array();
    for (const auto& m : e["methods"]) je["methods"].push_back(evaluate(m));
    for (const auto& m : e["param_methods"]) je["param_methods"].push_back(evaluate(m));
    equations.push_back(std::move(je));
  }
  j["equations"] = std::move(equations);
  json groups = json::array();
  for (const auto& g : desc["group_slots"]) {
    json jg = evaluate(g);
    jg["size"] = g["size"];
    groups.push_back(std::move(jg));
  }
  j["group_slots"] = std::move(groups);

  json assertions = json::array();
  for (const auto& a : desc["assertions"]) {
    json ja = {{"holds", checked ? json(!failed) : json(nullptr)},
               {"range", a["range"].is_null() ? json(nullptr) : a["range"]["text"]},
               {"message", a["message"]},
               {"identifier", a["identifier"]}};
    assertions.push_back(std::move(ja));
  }
  j["assertions"] = std::move(assertions);
  j["assertion_failed"] = failed;
  return j;
}

bool assertion_failed(const json& evaluation) { return evaluation.value("assertion_failed", false); }

std::string format_description(const json& d, std::string_view shown_path) {
  std::string s;
  s += fmt::format("module          {}\n", shown_path);
  s += fmt::format("qualified name  {}\n", d["qualified_name"].is_null() ? "(none)" : d["qualified_name"].get<std::string>());
  s += fmt::format("variables       {}\n", d["variable_count"].get<std::size_t>());
  const auto& params = d["parameters"];
  s += fmt::format("parameters      {}: {}\n", params.size(), list_text(params));
  for (const auto& e : d["equations"]) {
    s += fmt::format("equation {}      {}  {}\n", e["index"].get<std::size_t>(), range_text(e["range"]),
                     e["linearity"].get<std::string>());
    for (const auto& m : e["param_methods"])
      s += fmt::format("  param slot {:<3} {}\n", m["slot"].get<int>(), role_text(m));
    for (const auto& m : e["methods"]) s += fmt::format("  slot {:<9} {}\n", m["slot"].get<int>(), role_text(m));
  }
  s += "group slots\n";
  for (const auto& g : d["group_slots"])
    s += fmt::format("  slot {:<3} size {:<3} {}\n", g["slot"].get<int>(), g["size"].is_null() ? "-" : g["size"].dump(),
                     role_text(g));
  for (const auto& a : d["assertions"])
    s += fmt::format("assertion       {}  \"{}\"  {}\n", range_text(a["range"]),
                     a["message"].is_null() ? "" : a["message"].get<std::string>(),
                     a["identifier"].is_null() ? "" : a["identifier"].get<std::string>());
  if (d["assertions"].empty()) s += "assertion       none declared\n";
  const auto& z = d["zero_crossings"];
  if (!z["declared"].get<bool>()) {
    s += "zero crossings  not declared\n";
  } else {
    std::string lists;
    for (const auto& l : z["lists"])
      lists += fmt::format("{}{} list, count {}", lists.empty() ? "" : "; ", l["present"].get<bool>() ? "a" : "null",
                           l["count"].get<std::size_t>());
    s += fmt::format("zero crossings  {}\n", lists);
  }
  return s;
}

std::string format_evaluation(const json& j, std::string_view shown_path, bool with_bits) {
  auto num = [&](const json& value, const json& bits) {
    return with_bits && !bits.is_null() ? fmt::format("{} ({})", double_text(value), bits.get<std::string>())
                                        : double_text(value);
  };
  auto result_text = [&](const json& c) -> std::string {
    const std::string role = c["role"];
    if (c.contains("values")) {
      std::string s;
      for (std::size_t i = 0; i < c["values"].size(); ++i)
        s += (i ? ", " : "") + num(c["values"][i], c.contains("bits") ? c["bits"][i] : json(nullptr));
      return "[" + s + "]";
    }
    if (c.contains("indices")) return "[" + list_text(c["indices"]) + "]";
    if (c.contains("value") && (c["value"].is_string() || c["value"].is_number_float()))
      return num(c["value"], c.value("bits", json(nullptr)));
    if (c.contains("value")) return c["value"].dump();
    if (c.contains("hex")) return c["hex"].get<std::string>();
    return "-";
  };
  auto role_name = [](const json& c) {
    std::string r = c["role"];
    std::replace(r.begin(), r.end(), '_', ' ');
    return r;
  };

  std::string s;
  s += fmt::format("module          {}\n", shown_path);
  s += fmt::format("qualified name  {}\n", j["qualified_name"].is_null() ? "(none)" : j["qualified_name"].get<std::string>());
  s += "parameters\n";
  for (const auto& p : j["parameters"])
    s += fmt::format("  {:<18} {}{}\n", p["name"].get<std::string>(), num(p["value"], p.value("bits", json(nullptr))),
                     p["supplied"].get<bool>() ? "" : "  (not given)");
  std::string vars;
  for (std::size_t i = 0; i < j["variables"].size(); ++i)
    vars += fmt::format("{}x{} = {}", i ? ", " : "", i,
                        num(j["variables"][i], j.contains("variable_bits") ? j["variable_bits"][i] : json(nullptr)));
  s += fmt::format("variables       {}\n", vars);
  s += fmt::format("mode            {}\n", j["mode"].get<std::int32_t>());
  for (const auto& e : j["equations"]) {
    s += fmt::format("equation {}      {}\n", e["index"].get<std::size_t>(), e["range"].is_null() ? "(no range)" : e["range"].get<std::string>());
    for (const auto& m : e["param_methods"])
      s += fmt::format("  param slot {:<3} {:<16} {}\n", m["slot"].get<int>(), role_name(m), result_text(m));
    for (const auto& m : e["methods"])
      s += fmt::format("  slot {:<9} {:<16} {}\n", m["slot"].get<int>(), role_name(m), result_text(m));
  }
  s += "group slots\n";
  for (const auto& g : j["group_slots"])
    s += fmt::format("  slot {:<9} {:<16} {}\n", g["slot"].get<int>(), role_name(g), result_text(g));
  if (j["assertions"].empty()) s += "assertion       none declared\n";
  for (const auto& a : j["assertions"]) {
    const std::string where = a["range"].is_null() ? "(no range)" : a["range"].get<std::string>();
    const std::string message = a["message"].is_null() ? "" : a["message"].get<std::string>();
    const std::string id = a["identifier"].is_null() ? "" : a["identifier"].get<std::string>();
    if (a["holds"].is_null())
      s += fmt::format("assertion       not evaluated (no assertion check)  {}\n", where);
    else if (a["holds"].get<bool>())
      s += fmt::format("assertion       holds  {}\n", where);
    else
      s += fmt::format("assertion       FAILED at {}: {} [{}]\n", where, message, id);
  }
  return s;
}

}  // namespace vorsa::inspect
