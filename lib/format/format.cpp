/*
 * Renders doubles, source ranges, counts, shell words and JSON values as text. json_text() first
 * rebuilds the whole value through with_valid_strings(), which sends strings and keys to
 * utf8_or_escaped() and floating-point numbers to json_double(). Only then does it call dump(),
 * which by default throws on invalid UTF-8.
 */
#include "format.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorsa::format {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the loop in utf8_or_escaped()
  // ensures that.
  const unsigned char c = b(0);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms and are left out here, so the range check at the
  // end concerns lengths 3 and 4 alone.
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

nlohmann::json with_valid_strings(const nlohmann::json& j) {
  if (j.is_string()) return utf8_or_escaped(j.get_ref<const std::string&>());
  if (j.is_number_float()) return json_double(j.get<double>());
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : j) out.push_back(with_valid_strings(e));
    return out;
  }
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : j.items()) out[utf8_or_escaped(k)] = with_valid_strings(v);
    return out;
  }
  // Integers, booleans and null need no change.
  return j;
}

}  // namespace

nlohmann::json json_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

std::optional<double> double_from_json(const nlohmann::json& j) {
  if (j.is_number()) return j.get<double>();
  // Comparing with a string is false for a value of another type, so arrays, objects, booleans and
  // null end at nullopt.
  if (j == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (j == "inf") return std::numeric_limits<double>::infinity();
  if (j == "-inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

std::string utf8_or_escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes.substr(i));
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Only one byte is escaped before the scan resumes, so a valid character after a broken
      // sequence survives: 0xe2 0x41 gives \xe2A. A backslash already in the input is copied as it
      // is, so the text cannot always be turned back into the original bytes.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
      ++i;
    }
  }
  return out;
}

std::string json_text(const nlohmann::json& value) { return with_valid_strings(value).dump(2) + "\n"; }

std::string format_double(double value) { return fmt::format("{}", value); }

// The width of 18 includes the "0x", which leaves 16 digits padded with zeros.
std::string format_bits(double value) { return fmt::format("{:#018x}", std::bit_cast<std::uint64_t>(value)); }

std::string format_range(const source_range& r) {
  // A null qualified_name is printed as "?".
  return fmt::format("{}:{}:{}-{}:{}", r.qualified_name ? r.qualified_name : "?", r.begin_line, r.begin_column,
                     r.end_line, r.end_column);
}

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
  if (n == 1) return fmt::format("1 {}", singular);
  return plural.empty() ? fmt::format("{} {}s", n, singular) : fmt::format("{} {}", n, plural);
}

std::string shell_word(std::string_view word) {
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  const auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
  // all_of is true for an empty word, which must not be printed as nothing; it goes on to the next
  // branch and becomes ''.
  if (!word.empty() &&
      std::all_of(word.begin(), word.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
    return std::string(word);
  if (std::all_of(word.begin(), word.end(), [&](char c) { return printable(static_cast<unsigned char>(c)); })) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\')
      out += std::string("\\") + c;
    else if (printable(u))
      out += c;
    else
      out += fmt::format("\\x{:02x}", u);
  }
  return out + "'";
}

}  // namespace vorsa::format
