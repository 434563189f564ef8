#include "expect.h"

#include <fmt/format.h>

namespace vorsa::check {

std::string first_difference(const nlohmann::json& expected, const nlohmann::json& actual, const std::string& where) {
  const std::string here = where.empty() ? "/" : where;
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

Outcome compare_declaration(const host::Module&, const nlohmann::json&) {
  return Outcome::skipped("this build has no module description to compare with");
}

}  // namespace vorsa::check
