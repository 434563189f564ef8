// How vorsa writes numbers, ranges and text in every form it prints, the
// command line's and the Python package's alike. No command-line library
// here: the declaration model, check and compare use it directly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "module_abi.h"

namespace vorsa::format {

// Shortest text that reads back to the same bits ("0.1", "-0", "1e+16",
// "nan", "-inf").
std::string format_double(double value);

// The 16 hex digits of a double's bits, "0x3ff0000000000000".
std::string format_bits(double value);

// Every JSON form vorsa prints goes through here: `value` printed with
// two-space indentation and a final newline. A string (or key) that is not
// valid UTF-8, such as a module's name or a file name taken as bytes, is
// written with every byte that is not part of a valid UTF-8 sequence as the
// four characters \xHH (backslash, x, two lower-case hex digits), so the
// output is always valid JSON.
std::string json_text(const nlohmann::json& value);

// Doubles in every JSON form: a finite value is a JSON number in the
// shortest form that reads back to the same double, -0.0 as -0.0; NaN,
// infinity and -infinity are the strings "nan", "inf" and "-inf" (a NaN's
// sign and payload survive only in its bits, which forms with --bits carry
// beside it as format_bits writes them). json_text applies the same rule to
// any double left in a form, so that none is ever printed as null.
nlohmann::json json_double(double value);

// The double json_double wrote: a JSON number, or one of its three strings
// (NaN reads back as the quiet NaN). Empty for anything else.
std::optional<double> double_from_json(const nlohmann::json& j);

// A string made valid UTF-8 by the rule above.
std::string utf8_or_escaped(std::string_view bytes);

// One word of a command line that a POSIX shell reads back as `word`: as it
// is when it holds only letters, digits and _@%+=:,./-; otherwise in single
// quotes, each ' as '\''. Bytes that are control characters or not printable
// ASCII make it bash's $'...' form with \xHH escapes, so that what a terminal
// shows can be pasted.
std::string shell_word(std::string_view word);

// "Vorsa.dolvy:36:4-36:27"
std::string format_range(const source_range& range);

// A count and its noun, singular for 1 and plural otherwise: "1 check",
// "0 checks", "2 bytes". `plural` defaults to `singular` + "s".
std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural = {});

}  // namespace vorsa::format
