/*
 * Compares the parameter names a caller gives with those a module asks for, and words the errors.
 * nearest_name ranks the known names by edit distance, and unknown_parameter_message adds its
 * result as a hint. missing_parameters works out which names are lacking, and require_given turns
 * such a list into an exception.
 */
#include "parameter_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "errors.h"

namespace vorsa::inputs {

namespace {

// tolower is undefined for most negative values, so a byte above 0x7f has to go in as unsigned.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance, case ignored.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // One row serves for the whole table. Until it is overwritten, row[j] is the distance for
      // one letter less of `a`, which the next column needs as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string listed(const std::vector<std::string>& names) {
  std::string s;
  // The first name takes no separator even when it is also the last; three names read 'a, b and
  // c'.
  for (std::size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return s;
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& known) {
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
  std::optional<std::string> best;
  // Starting one past the limit, the strict comparison below both enforces the limit and keeps the
  // first of equals. A name of 5 letters allows 2 changes, one of 12 allows 4.
  std::size_t best_distance = limit + 1;
  for (const auto& k : known) {
    const std::size_t d = distance(name, k);
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

std::string unknown_parameter_message(std::string_view name, const std::vector<std::string>& known) {
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
  std::string message =
      fmt::format("unknown parameter '{}': the module asks for {}", name, list.empty() ? "no parameters" : list);
  if (const auto near = nearest_name(name, known)) message += fmt::format(" (did you mean '{}'?)", *near);
  return message;
}

std::vector<std::string> missing_parameters(const std::vector<std::string>& given,
                                            const std::vector<std::string>& known,
                                            const std::vector<std::string>& unread) {
  const auto in = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> missing;
  for (const auto& k : known)
    if (!in(given, k) && !in(unread, k)) missing.push_back(k);
  return missing;
}

void require_given(const std::vector<std::string>& missing) {
  if (missing.empty()) return;
  const bool one = missing.size() == 1;
  throw std::invalid_argument(
      fmt::format("{} {} {} not given: give {}, or allow missing parameters ({}) to take {} as +0",
                  one ? "parameter" : "parameters", listed(missing), one ? "is" : "are", one ? "it" : "them",
                  errors::spelled(errors::Option::allow_missing), one ? "it" : "them"));
}

}  // namespace vorsa::inputs
