// Vorsa.dolvy with the range of equation 1 ending one column later.
#pragma once

#define ranges dolvy_ranges
#include "../../../../components/dolvy/component_config.h"
#undef ranges

namespace component {

inline constexpr component_ranges ranges = {
    .assertion = dolvy_ranges.assertion,
    .equation = {dolvy_ranges.equation[0],
                 {dolvy_ranges.equation[1].begin_line, dolvy_ranges.equation[1].begin_column, dolvy_ranges.equation[1].end_line,
                  dolvy_ranges.equation[1].end_column + 1},
                 dolvy_ranges.equation[2]},
};

}  // namespace component
