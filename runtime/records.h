// The constant records that cross to the host, built from the component's
// configuration. Present from load to unload, never modified.
#pragma once

#include "component.h"
#include "component_config.h"
#include "module_abi.h"

namespace vorsa_runtime {

inline constexpr char empty_string[] = "";

constexpr source_range make_range(const text_span& span) {
  return source_range{
      .qualified_name = component::qualified_name,
      .begin_line = span.begin_line,
      .begin_column = span.begin_column,
      .end_line = span.end_line,
      .end_column = span.end_column,
      .reserved = 0,
  };
}

inline constexpr source_range assert_range_table[1] = {make_range(component::ranges.assertion)};

inline constexpr source_range equation_range_table[3] = {
    make_range(component::ranges.equation[0]),
    make_range(component::ranges.equation[1]),
    make_range(component::ranges.equation[2]),
};

inline constexpr assert_record assert_record_table[1] = {{
    .word0 = empty_string,
    .word1 = 1,
    .word2 = 0,
    .word3 = empty_string,
    .word4 = empty_string,
    .word5 = 0,
    .message = component::assertion_message,
    .identifier = component::assertion_identifier,
}};

inline constexpr size_t parameter_count = sizeof component::parameter_names / sizeof component::parameter_names[0];

// The assertion guards the divisor of equation 0: its range is the tail of
// equation 0's range on the same line.
static_assert(component::ranges.assertion.begin_line == component::ranges.equation[0].begin_line);
static_assert(component::ranges.assertion.end_column == component::ranges.equation[0].end_column);

}  // namespace vorsa_runtime
