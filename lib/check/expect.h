// --expect: the module's declaration, described as `vorsa inspect --json`
// describes it, compared with a golden JSON file.
#pragma once

#include <nlohmann/json.hpp>

#include "checks.h"
#include "loader.h"

namespace vorsa::check {

Outcome compare_declaration(const host::Module& module, const nlohmann::json& expected);

// The first place where two JSON values differ, as a JSON pointer with both
// values ("/equations/0/methods/3: expected ..., got ..."), or "" when equal.
std::string first_difference(const nlohmann::json& expected, const nlohmann::json& actual,
                             const std::string& where = "");

}  // namespace vorsa::check
