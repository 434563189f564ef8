/*
 * Turns text from a user into checked numbers, variable indices and parameter sets, and throws
 * UsageError for what it refuses. parse_double and the digit reader behind parse_integer and
 * parse_unsigned are the base; the assignment, variable and file readers split their text and hand
 * the pieces down to them. JSON files go through a SAX handler that builds the usual DOM under
 * stricter rules. Parameters take two steps: read_parameter_sources collects the values and
 * refuses repeated names without knowing the module, then gather_parameters checks the names
 * against those the module knows.
 */
#include "inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "format.h"
#include "parameter_names.h"

namespace vorsa::inputs {

double parse_double(std::string_view text, std::string_view what) {
  const std::string s(text);
  auto bad = [&] {
    return UsageError(
        fmt::format("malformed {} '{}': expected a decimal or hex-float number, inf, -inf or nan", what, s));
  };
  // strtod skips leading white space by itself, so ' 1' has to be refused before the call. The
  // empty text is tested first because front() needs a character.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) throw bad();
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // taken for this number's.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  // Comparing with the full size refuses trailing text such as '1.5x', and also a NUL inside the
  // text, where strtod stops early.
  if (end != s.c_str() + s.size()) throw bad();
  // An infinity written as inf does not set ERANGE, so this refuses only an overflow such as
  // 1e999. A subnormal result may set ERANGE too, but it is neither infinite nor zero and passes
  // both tests.
  if (errno == ERANGE && std::isinf(value))
    throw UsageError(fmt::format("{} '{}' is too large for a double: write {}inf if infinity is meant", what, s,
                                 value < 0 ? "-" : ""));
  // -1e-999 rounds to -0.0, for which value < 0 is false; signbit is what puts the '-' into the
  // hint.
  if (errno == ERANGE && value == 0.0)
    throw UsageError(fmt::format("{} '{}' is too small for a double (it rounds to zero): write {}0 if zero is meant",
                                 what, s, std::signbit(value) ? "-" : ""));
  return value;
}

namespace {

// The digits' value, at most `max`; beyond it, `too_far` is the sentence's
// end ("too large: at most 10").
std::uint64_t parse_digits(std::string_view digits, std::string_view full, std::string_view what, std::uint64_t max,
                           const std::string& too_far) {
  const auto bad = [&](std::string_view why) {
    return UsageError(fmt::format("malformed {} '{}': {}", what, full, why));
  };
  if (digits.empty()) throw bad("expected a decimal whole number");
  if (digits.size() > 1 && digits.front() == '0')
    throw bad(std::string_view("xXoObB").find(digits[1]) != std::string_view::npos
                  ? "no base prefix: numbers are decimal"
                  : "a leading zero is not allowed (numbers are decimal; write it without the zeros)");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw bad("expected a decimal whole number (digits only)");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) throw UsageError(fmt::format("{} '{}' is {}", what, full, too_far));
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::int64_t parse_integer(std::string_view text, std::string_view what, std::int64_t min, std::int64_t max) {
  // The '-' is taken off only where negative values are possible. With min 0, '-3' goes to
  // parse_digits whole and is refused because '-' is not a digit.
  const bool negative = !text.empty() && text.front() == '-' && min < 0;
  const std::string_view digits = negative ? text.substr(1) : text;
  // The largest magnitude allowed. Adding 1 before the negation keeps the lowest int64 from
  // overflowing, and the 1 is given back in unsigned arithmetic: min -5 gives 4 + 1 = 5, and the
  // lowest int64 gives 2^63.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                       : static_cast<std::uint64_t>(std::max<std::int64_t>(max, 0));
  const std::uint64_t magnitude =
      parse_digits(digits, text, what, limit,
                   negative ? fmt::format("too small: at least {}", min) : fmt::format("too large: at most {}", max));
  // The negation is done on the unsigned magnitude, where it wraps: 2^63 stays 2^63 and converts
  // to the lowest int64, whose magnitude no int64 can hold.
  const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  // The limit above covers one bound only. With a range of 1 to 10, '0' gets this far and is
  // refused here.
  if (value < min || value > max)
    throw UsageError(fmt::format("{} '{}' is out of range: {} to {}", what, text, min, max));
  return value;
}

void require_in_range(std::int64_t value, std::string_view what, std::int64_t min, std::int64_t max) {
  const std::string text = std::to_string(value);
  if (value > max && max >= 0) throw UsageError(fmt::format("{} '{}' is too large: at most {}", what, text, max));
  if (value < min && min <= 0) throw UsageError(fmt::format("{} '{}' is too small: at least {}", what, text, min));
  if (value < min || value > max)
    throw UsageError(fmt::format("{} '{}' is out of range: {} to {}", what, text, min, max));
}

std::uint64_t parse_unsigned(std::string_view text, std::string_view what, std::uint64_t max) {
  return parse_digits(text, text, what, max, fmt::format("too large: at most {}", max));
}

namespace {

// The DOM parser with three rules added: a depth limit, -0 kept as -0.0, and
// decimal numbers that overflow or underflow refused. nlohmann hands integer
// tokens over without their text, so the input is read through an iterator
// that counts what the lexer consumed; when the lexer reports an integer 0,
// the text just before its one character of look-ahead tells whether it was
// written -0.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p;
  // A pointer, so that every copy the parser makes of the iterator advances the one counter that
  // StrictDom reads.
  std::size_t* consumed;
  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// A name from a JSON file as a message shows it: not valid UTF-8 and
// control characters (a NUL among them, which would end the message) as
// \xHH.
std::string printable_name(std::string_view name) {
  std::string out;
  for (char c : format::utf8_or_escaped(name)) {
    // Plain char may be signed, and a byte of a multi-byte UTF-8 character would then be negative
    // and pass for a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      out += fmt::format("\\x{:02x}", b);
    else
      out += c;
  }
  return out;
}

// sax_parse is a template that calls the handler by its static type, so these methods hide the
// base's rather than override them. Each one that accepts its event must forward it to the base,
// or the DOM would lose that element.
class StrictDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  StrictDom(nlohmann::json& root, const std::string& text, const std::size_t& consumed, std::string what)
      : json_sax_dom_parser(root, true), text_(text), consumed_(consumed), what_(std::move(what)) {}
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return json_sax_dom_parser::start_object(n);
  }
  // A key given twice in one object is refused: which value was meant is
  // not for the reader to guess.
  bool key(string_t& k) {
    // The set at the back belongs to the innermost open object, so the same key may appear again
    // in an enclosing object or in a sibling.
    if (!keys_.back().insert(k).second)
      throw UsageError(fmt::format("invalid {}: the key '{}' appears twice in one object", what_, printable_name(k)));
    return json_sax_dom_parser::key(k);
  }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool number_integer(number_integer_t value) {
    if (value == 0 && negative_zero()) return json_sax_dom_parser::number_float(-0.0, "-0");
    return json_sax_dom_parser::number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    if (value == 0 && negative_zero()) return json_sax_dom_parser::number_float(-0.0, "-0");
    return json_sax_dom_parser::number_unsigned(value);
  }
  bool number_float(number_float_t, const string_t& raw) {
    // The library's own value is dropped and the token read again: the library takes 1e-999 as
    // zero without complaint, while parse_double refuses it.
    return json_sax_dom_parser::number_float(parse_double(raw, fmt::format("number in {}", what_)), raw);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string& token, const Exception& e) {
    // 1e999 reaches here as a parse error; say what parse_double says.
    if (!token.empty() && (std::isdigit(static_cast<unsigned char>(token.back())) != 0))
      (void)parse_double(token, fmt::format("number in {}", what_));
    throw UsageError(fmt::format("invalid {}: {}", what_, e.what()));
  }

 private:
  bool deeper() {
    // Arrays and objects count alike, and both end handlers count back down, so this is the number
    // of open levels: [[],[]] reaches 2, not 3. Level 64 is accepted and the 65th throws.
    if (++depth_ > max_json_depth)
      throw UsageError(fmt::format("invalid {}: nested deeper than {} levels", what_, max_json_depth));
    return true;
  }
  bool negative_zero() const {
    // The token ends one character before what was consumed (the look-ahead),
    // or at the end of the text.
    std::size_t end = std::min(consumed_, text_.size());
    // For '[-0]', four characters are consumed when the 0 is reported. The ']' is dropped, the
    // digits run from 2 to 3, and the character before them is the '-'. Where the number ends the
    // text there is no look-ahead, and the last digit stays.
    if (end > 0 && end <= text_.size() && !(text_[end - 1] >= '0' && text_[end - 1] <= '9')) --end;
    std::size_t begin = end;
    while (begin > 0 && text_[begin - 1] >= '0' && text_[begin - 1] <= '9') --begin;
    return begin > 0 && text_[begin - 1] == '-';
  }
  const std::string& text_;
  const std::size_t& consumed_;
  std::string what_;
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;  // those of each object being read
};

}  // namespace

nlohmann::json read_json_file(const std::string& path, std::string_view what) {
  const std::string named = fmt::format("{} '{}'", what, path);
  std::error_code ec;
  // The kind of file is settled before the open, because opening a FIFO for reading can wait for a
  // writer that never comes.
  const auto status = std::filesystem::status(path, ec);
  if (ec) throw UsageError(fmt::format("cannot read {}: {}", named, ec.message()));
  if (std::filesystem::is_directory(status)) throw UsageError(fmt::format("cannot read {}: it is a directory", named));
  if (!std::filesystem::is_regular_file(status))
    throw UsageError(fmt::format("cannot read {}: not a regular file", named));
  if (std::filesystem::file_size(path, ec) > max_json_file_bytes)
    throw UsageError(fmt::format("{} is larger than {} bytes", named, max_json_file_bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(fmt::format("cannot read {}: {}", named, std::strerror(errno)));
  // Held whole in memory because negative_zero looks back at characters the parser has already
  // passed.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UsageError(fmt::format("cannot read {}", named));
  nlohmann::json root;
  std::size_t consumed = 0;
  StrictDom dom(root, text, consumed, named);
  CountingIterator first{text.data(), &consumed}, last{text.data() + text.size(), &consumed};
  // The final true is the strict flag, which refuses text after the value. The result can be
  // ignored because StrictDom reports a failed parse by throwing.
  nlohmann::json::sax_parse(first, last, &dom, nlohmann::json::input_format_t::json, true);
  return root;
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
  const auto index = static_cast<std::size_t>(parse_unsigned(index_text, "variable index", 1'000'000'000));
  return {index, parse_double(text.substr(eq + 1), fmt::format("value of variable {}", index))};
}

std::vector<std::pair<std::size_t, double>> parse_indexed_once(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::size_t, double>> values;
  std::map<std::size_t, std::string_view> given;
  for (const auto& t : texts) {
    const auto value = parse_indexed(t);
    // emplace leaves an existing entry alone, so `at` still leads to the first text given for the
    // index. The map holds views into `texts`, which outlives it.
    if (const auto [at, fresh] = given.emplace(value.first, t); !fresh)
      throw UsageError(fmt::format("variable {} is given twice: {} and {}", value.first, at->second, t));
    values.push_back(value);
  }
  return values;
}

VariableKey parse_variable_key(std::string_view key) {
  VariableKey k;
  k.text = std::string(key);
  if (key.empty()) throw UsageError("a variable is given by its index or by its role, not by an empty name");
  const char first = key.front();
  // A sign counts as the start of an index, so that '-1' is refused as a malformed index and not
  // looked up as a role. Exactly one of index and role ends up set.
  if ((first >= '0' && first <= '9') || first == '-' || first == '+')
    k.index = static_cast<std::size_t>(parse_unsigned(key, "variable index", 1'000'000'000));
  else
    k.role = std::string(key);
  return k;
}

std::vector<GivenVariable> parse_variables(const std::vector<std::string>& texts) {
  std::vector<GivenVariable> out;
  for (const auto& t : texts) {
    const auto eq = t.find('=');
    if (eq == std::string::npos || eq == 0)
      throw UsageError(fmt::format("malformed assignment '{}': expected I=VALUE or ROLE=VALUE", t));
    GivenVariable g;
    g.key = parse_variable_key(std::string_view(t).substr(0, eq));
    g.key.text = t;
    g.value =
        parse_double(std::string_view(t).substr(eq + 1), g.key.index ? fmt::format("value of variable {}", *g.key.index)
                                                                     : fmt::format("value of the {}", g.key.role));
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<std::size_t> resolve_variables(const std::vector<VariableKey>& keys,
                                           const std::function<std::size_t(std::string_view)>& index_of_role) {
  std::vector<std::size_t> indices;
  std::map<std::size_t, std::string_view> given;
  for (const auto& k : keys) {
    // Roles become indices before the comparison; that is how level=1 and 4=2 are found to be one
    // variable when the role stands for index 4.
    const std::size_t index = k.index ? *k.index : index_of_role(k.role);
    if (const auto [at, fresh] = given.emplace(index, k.text); !fresh)
      throw UsageError(fmt::format("variable {} is given twice: {} and {}", index, at->second, k.text));
    indices.push_back(index);
  }
  return indices;
}

std::vector<std::pair<std::size_t, double>> resolve_variables(
    const std::vector<GivenVariable>& given, const std::function<std::size_t(std::string_view)>& index_of_role) {
  std::vector<VariableKey> keys;
  for (const auto& g : given) keys.push_back(g.key);
  // The indices come back in the order of the keys, so position k means the same variable in both
  // lists below.
  const auto indices = resolve_variables(keys, index_of_role);
  std::vector<std::pair<std::size_t, double>> out;
  for (std::size_t k = 0; k < given.size(); ++k) out.emplace_back(indices[k], given[k].value);
  return out;
}

ParameterSources read_parameter_sources(const std::vector<std::string>& assignments, const std::string& file) {
  ParameterSources sources{file, {}};
  // Where each name was given, for the message when it comes again.
  std::map<std::string, std::string, std::less<>> given;
  auto add = [&](std::string name, double value, std::string where) {
    // StrictDom has already refused a key repeated within the file. This catches a name given both
    // in the file and as an assignment, or in two assignments.
    if (const auto at = given.find(name); at != given.end())
      throw UsageError(
          fmt::format("parameter '{}' is given twice: {} and {}", printable_name(name), at->second, where));
    given.emplace(name, std::move(where));
    sources.values.emplace_back(std::move(name), value);
  };
  if (!file.empty()) {
    const nlohmann::json json = read_json_file(file, "parameter file");
    if (!json.is_object())
      throw UsageError(fmt::format("invalid parameter file '{}': expected an object of names to numbers", file));
    for (const auto& [name, value] : json.items()) {
      double number = 0;
      // An integer is converted too, so one above 2^53 may be rounded. The string form gives a way
      // to write inf, nan or a hex-float, which JSON numbers cannot express.
      if (value.is_number())
        number = value.get<double>();
      else if (value.is_string())
        number = parse_double(value.get<std::string>(), fmt::format("value of {} in '{}'", name, file));
      else
        throw UsageError(fmt::format("invalid parameter file '{}': the value of '{}' is not a number", file, name));
      add(name, number, fmt::format("in parameter file '{}'", file));
    }
  }
  for (const auto& a : assignments) {
    auto [name, value] = parse_assignment(a);
    add(std::move(name), value, "as " + a);
  }
  return sources;
}

host::ParameterSet gather_parameters(const std::vector<std::string>& assignments, const std::string& file,
                                     const std::vector<std::string>& known, const MissingParameters& missing) {
  return gather_parameters(read_parameter_sources(assignments, file), known, missing);
}

host::ParameterSet gather_parameters(const ParameterSources& sources, const std::vector<std::string>& known,
                                     const MissingParameters& missing) {
  host::ParameterSet set;
  for (const auto& [name, value] : sources.values) {
    // Unknown names are refused even when missing ones are allowed, and before the missing ones
    // are looked for, so a misspelled name is reported as itself and not as the right name
    // lacking.
    if (std::find(known.begin(), known.end(), name) == known.end())
      throw UsageError(unknown_parameter_message(printable_name(name), known));
    set.set(name, value);
  }
  if (!missing.allowed) {
    std::vector<std::string> given;
    for (const auto& [name, value] : set.values()) given.push_back(name);
    try {
      require_given(missing_parameters(given, known, missing.unread));
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  return set;
}

}  // namespace vorsa::inputs
