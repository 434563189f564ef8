// Which parameters carry the tank's physics, and whether they make sense.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "tank.h"

namespace vorsa::tank {

// The parameters the tank's equations depend on: those whose change moves
// equation 0's residual (or, with `balance`, equation 1's coefficient of
// dlevel/dt), found by
// setting each in turn to twice its value (1 when it is 0) and comparing. For
// the modules here these are the opening area, g and the tank area.
std::vector<std::string> tank_parameters(const host::Declaration& declaration, const host::ParameterSet& parameters,
                                         const Tank& tank, bool balance = true);

// What each of tank_parameters is, told by doubling it from `base`, where
// every one of them is positive: the opening area quarters equation 0's
// -1/(2·g·A²), g halves it, and the tank's area doubles equation 1's
// coefficient of dlevel/dt, each leaving the other equation as it was.
enum class ParameterRole { opening_area, gravity, tank_area, other };
struct TankParameter {
  std::string name;
  ParameterRole role = ParameterRole::other;
};
std::vector<TankParameter> tank_parameter_roles(const host::Declaration& declaration, const host::ParameterSet& base);

// Throws ModelError, naming the value, for what has no physical meaning: a
// parameter that is NaN or infinite, or one of tank_parameters that is not
// positive (an area or g of zero or less), or an equation 0 whose residual at
// level 0 and flow 1, -1/(2·g·A²), is not negative and finite. `balance`:
// equation 1 is used too (simulate; solve needs equation 0 only).
void require_physical_parameters(const host::Declaration& declaration, const host::ParameterSet& parameters,
                                 const Tank& tank, bool balance);

// The same check with tank_parameters found beforehand: which parameters the
// equations read follows from the declaration, so runs of one module over
// many parameter values (a sweep) find them once instead of setting up one
// tank per parameter at every point.
void require_physical_parameters(const host::ParameterSet& parameters, const Tank& tank,
                                 const std::vector<std::string>& tank_parameter_names);

}  // namespace vorsa::tank
