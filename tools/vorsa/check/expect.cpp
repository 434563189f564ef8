#include "expect.h"

#include <fmt/format.h>

#include "declaration.h"

namespace vorsa::check {

std::string first_difference(const nlohmann::json& expected, const nlohmann::json& actual, const std::string& where) {
  const std::string here = where.empty() ? "/" : where;
  // 15 read from a file is unsigned, 15 built in code signed: equal numbers.
  if (expected.is_number() && actual.is_number())
    return expected == actual ? "" : fmt::format("{}: expected {}, got {}", here, expected.dump(), actual.dump());
  if (expected.type() != actual.type())
    return fmt::format("{}: expected {}, got {}", here, expected.dump(), actual.dump());
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return fmt::format("{}/{}: expected {}, missing", where, key, value.dump());
      auto d = first_difference(value, actual.at(key), where + "/" + key);
      if (!d.empty()) return d;
    }
    for (const auto& [key, value] : actual.items())
      if (!expected.contains(key)) return fmt::format("{}/{}: not expected, got {}", where, key, value.dump());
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
  if (expected != actual) return fmt::format("{}: expected {}, got {}", here, expected.dump(), actual.dump());
  return "";
}

Outcome compare_declaration(const host::Module& module, const nlohmann::json& expected) {
  const nlohmann::json actual = declaration::to_json(declaration::describe_module(module));
  const std::string difference = first_difference(expected, actual);
  if (!difference.empty()) return Outcome::failed("the declaration differs from the expected one at " + difference);
  return Outcome::passed(fmt::format("the declaration equals the expected one ({} equations, {} group slots)",
                                     actual.contains("equations") ? actual["equations"].size() : 0,
                                     actual.contains("group_slots") ? actual["group_slots"].size() : 0));
}

}  // namespace vorsa::check
