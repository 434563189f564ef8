// Vorsa.dolvy with a control character (U+0001) in the name of its opening
// area, which no XML document can hold.
#pragma once

#define parameter_names dolvy_parameter_names
#include "../../../../components/dolvy/component_config.h"
#undef parameter_names

namespace component {

inline constexpr const char* parameter_names[] = {
    "IN.density", "IN.viscosity_kin", "IN.bulk",    "IN.alpha", "OUT.density", "OUT.viscosity_kin",
    "OUT.bulk",   "OUT.alpha",        "Sod\x01tok", "Sdolvy",   "g",
};

}  // namespace component
