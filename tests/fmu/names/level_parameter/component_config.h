// Vorsa.dolvy with its g asked for as `level`, the name of the FMU's own
// state: an FMU of it would have two variables named level.
#pragma once

#define parameter_names dolvy_parameter_names
#include "../../../../components/dolvy/component_config.h"
#undef parameter_names

namespace component {

inline constexpr const char* parameter_names[] = {
    "IN.density", "IN.viscosity_kin", "IN.bulk", "IN.alpha", "OUT.density", "OUT.viscosity_kin",
    "OUT.bulk",   "OUT.alpha",        "Sodtok",  "Sdolvy",   "level",
};

}  // namespace component
