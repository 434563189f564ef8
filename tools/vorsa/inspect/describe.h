// What a module declares and what it computes, as JSON: the forms that
// `vorsa inspect --json` and `vorsa eval --json` print, built here so that
// other subcommands (and tests) can compare against them.
//
// Every callback's role is found by calling it on a few inputs and looking at
// what it writes (stand_in_host/probe.h), never from its address, so any
// module built for this host is described. The README documents the JSON
// forms; their field names are kept stable.
//
// Doubles follow the convention of every JSON form (cli::json_double): JSON
// numbers in the shortest form that reads back to the same double, -0.0
// included; NaN and the infinities as "nan", "inf", "-inf"; with bits, each
// double's 16-hex-digit pattern beside it. No address and no file path is
// ever written.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"
#include "loader.h"

namespace vorsa::inspect {

// The value of the "format" field of each form; bumped only when a field
// changes meaning or goes away.
inline constexpr std::string_view inspect_format = "vorsa-inspect/2";
inline constexpr std::string_view eval_format = "vorsa-eval/2";

// The description of a module's declaration, the form of `inspect --json`.
// Runs the entry point, the builder, the setup (against an empty parameter
// set, to read the names it asks for) and probes every callback. Throws
// host::LoadError when the module stores no builder.
nlohmann::json describe_module(const host::Module& module);

// The same for a declaration already made by module.declare().
nlohmann::json describe_declaration(const host::Declaration& declaration);

// The number of variables the module's equations span, as described: one
// past the largest index of any index list, or the length of the longest
// coefficient row, whichever is larger.
std::size_t described_variable_count(const nlohmann::json& description);

// A point to evaluate at. Variables not named are +0.0; `variables` pairs an
// index with its value, later pairs winning.
struct EvalPoint {
  host::ParameterSet parameters;
  std::vector<std::pair<std::size_t, double>> variables;
  std::int32_t mode = 0;  // element 0 of the integer vector
};

// Evaluates every registered callback at `point`, the form of `eval --json`.
// `with_bits` adds the bit patterns of every double. Throws cli::UsageError
// when a variable index is not below the module's variable count.
nlohmann::json evaluate_module(const host::Module& module, const EvalPoint& point, bool with_bits = false);

// True when the evaluation's assertion check wrote 0 (eval then exits 1).
bool assertion_failed(const nlohmann::json& evaluation);

// The text forms that `inspect` and `eval` print without --json. `shown_path`
// is the module path as given on the command line.
std::string format_description(const nlohmann::json& description, std::string_view shown_path);
std::string format_evaluation(const nlohmann::json& evaluation, std::string_view shown_path, bool with_bits);

// A double as the JSON forms write it (cli::json_double), and its text.
nlohmann::json double_json(double value);
std::string double_text(const nlohmann::json& value);

}  // namespace vorsa::inspect
