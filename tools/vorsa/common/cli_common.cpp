#include "cli_common.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vorsa::cli {

namespace {

// Indices above this are malformed rather than out of range: no module has
// anywhere near that many variables.
constexpr std::size_t largest_variable_index = 10'000'009;

}  // namespace

double parse_double(std::string_view text, std::string_view what) {
  const std::string s(text);
  auto bad = [&] { return UsageError(fmt::format("malformed {} '{}': expected a decimal or hex-float number, inf, -inf or nan", what, s)); };
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) throw bad();
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) throw bad();
  // strtod reports ERANGE for results that over- or underflow; the rounded
  // value (an infinity, a subnormal or zero) is what the text means, so it is
  // kept.
  return value;
}

std::pair<std::string, double> parse_assignment(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0)
    throw UsageError(fmt::format("malformed assignment '{}': expected NAME=VALUE", text));
  const std::string name(text.substr(0, eq));
  return {name, parse_double(text.substr(eq + 1), fmt::format("value of {}", name))};
}

std::pair<std::size_t, double> parse_indexed(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0)
    throw UsageError(fmt::format("malformed assignment '{}': expected I=VALUE", text));
  const std::string index_text(text.substr(0, eq));
  std::size_t index = 0;
  const char* const last = index_text.data() + index_text.size();
  const auto [end, error] = std::from_chars(index_text.data(), last, index);
  if (error != std::errc{} || end != last || index > largest_variable_index)
    throw UsageError(fmt::format("malformed variable index '{}': expected a non-negative integer", index_text));
  return {index, parse_double(text.substr(eq + 1), fmt::format("value of variable {}", index))};
}

host::ParameterSet gather_parameters(const std::vector<std::string>& assignments, const std::string& file,
                                     const std::vector<std::string>& known) {
  host::ParameterSet set;
  auto check_name = [&](const std::string& name) {
    if (std::find(known.begin(), known.end(), name) != known.end()) return;
    std::string list;
    for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
    throw UsageError(fmt::format("unknown parameter '{}': the module asks for {}", name, list.empty() ? "no parameters" : list));
  };
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) throw UsageError(fmt::format("cannot read parameter file '{}'", file));
    nlohmann::json json;
    try {
      in >> json;
    } catch (const nlohmann::json::exception& e) {
      throw UsageError(fmt::format("invalid parameter file '{}': {}", file, e.what()));
    }
    if (!json.is_object()) throw UsageError(fmt::format("invalid parameter file '{}': expected an object of names to numbers", file));
    for (const auto& [name, value] : json.items()) {
      check_name(name);
      if (value.is_number())
        set.set(name, value.get<double>());
      else if (value.is_string())
        set.set(name, parse_double(value.get<std::string>(), fmt::format("value of {} in '{}'", name, file)));
      else
        throw UsageError(fmt::format("invalid parameter file '{}': the value of '{}' is not a number", file, name));
    }
  }
  for (const auto& a : assignments) {
    auto [name, value] = parse_assignment(a);
    check_name(name);
    set.set(name, value);
  }
  return set;
}

std::string format_double(double value) { return fmt::format("{}", value); }

std::string format_bits(double value) { return fmt::format("{:#018x}", std::bit_cast<std::uint64_t>(value)); }

std::string format_range(const source_range& r) {
  return fmt::format("{}:{}:{}-{}:{}", r.qualified_name ? r.qualified_name : "?", r.begin_line, r.begin_column, r.end_line,
                     r.end_column);
}

}  // namespace vorsa::cli
