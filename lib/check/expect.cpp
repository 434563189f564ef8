#include "expect.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>

#include "declaration.h"

namespace vorsa::check {

namespace {

// A value in a message; a string that is not UTF-8 is shown with U+FFFD.
std::string shown(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string first_difference(const nlohmann::json& expected, const nlohmann::json& actual, const std::string& where) {
  const std::string here = where.empty() ? "/" : where;
  // 15 read from a file is unsigned, 15 built in code signed: equal numbers.
  // A double is compared by its bits, so -0.0 is not 0.
  if (expected.is_number() && actual.is_number()) {
    const bool floats = expected.is_number_float() || actual.is_number_float();
    const bool same = floats ? std::bit_cast<std::uint64_t>(expected.get<double>()) ==
                                   std::bit_cast<std::uint64_t>(actual.get<double>())
                             : expected == actual;
    return same ? "" : fmt::format("{}: expected {}, got {}", here, shown(expected), shown(actual));
  }
  if (expected.type() != actual.type())
    return fmt::format("{}: expected {}, got {}", here, shown(expected), shown(actual));
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return fmt::format("{}/{}: expected {}, missing", where, key, shown(value));
      auto d = first_difference(value, actual.at(key), where + "/" + key);
      if (!d.empty()) return d;
    }
    for (const auto& [key, value] : actual.items())
      if (!expected.contains(key)) return fmt::format("{}/{}: not expected, got {}", where, key, shown(value));
    return "";
  }
  if (expected.is_array()) {
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
      auto d = first_difference(expected[i], actual[i], fmt::format("{}/{}", where, i));
      if (!d.empty()) return d;
    }
    if (expected.size() != actual.size())
      return fmt::format("{}: expected {} elements, got {}", here, expected.size(), actual.size());
    return "";
  }
  if (expected != actual) return fmt::format("{}: expected {}, got {}", here, shown(expected), shown(actual));
  return "";
}

Outcome compare_declaration(const host::Module& module, const nlohmann::json& expected) {
  nlohmann::json actual = declaration::to_json(declaration::describe_module(module));
  // The variables' roles are this tool's reading of the declaration, not
  // something the module declares: a file saved before they were shown has
  // none, and is compared without them.
  if (expected.is_object() && !expected.contains("variable_roles")) actual.erase("variable_roles");
  const std::string difference = first_difference(expected, actual);
  if (!difference.empty()) return Outcome::failed("the declaration differs from the expected one at " + difference);
  return Outcome::passed(fmt::format("the declaration equals the expected one ({} equations, {} group slots)",
                                     actual.contains("equations") ? actual["equations"].size() : 0,
                                     actual.contains("group_slots") ? actual["group_slots"].size() : 0));
}

}  // namespace vorsa::check
