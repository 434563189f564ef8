/*
 * Finds by trial which parameters the tank's equations depend on and what each one is, then
 * refuses values without physical meaning. Each trial builds a second Tank with one parameter
 * changed and compares its results with the original's, so the tank passed in must come from the
 * same declaration and parameters.
 */
#include "physical.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace vorsa::tank {

namespace {

// Comparing bits means a NaN that comes out identical twice counts as unchanged; with == it would
// mark every parameter as used.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

std::vector<std::string> tank_parameters(const host::Declaration& declaration, const host::ParameterSet& parameters,
                                         const Tank& tank, bool balance) {
  const double residual = tank.residual(1.0, 1.0);
  const double c = tank.coefficient();
  std::vector<std::string> used;
  for (const auto& [name, value] : parameters.values()) {
    auto changed = parameters;
    // Doubling leaves 0 at 0, which would hide a dependence, so a zero is tried at 1.
    changed.set(name, value == 0.0 ? 1.0 : 2.0 * value);
    const Tank other(declaration, changed);
    if (!same_bits(other.residual(1.0, 1.0), residual) || (balance && !same_bits(other.coefficient(), c)))
      used.push_back(name);
  }
  return used;
}

std::vector<TankParameter> tank_parameter_roles(const host::Declaration& declaration, const host::ParameterSet& base) {
  const Tank tank(declaration, base);
  const double residual = tank.residual(0.0, 1.0), coefficient = tank.coefficient();
  std::vector<TankParameter> roles;
  for (auto& name : tank_parameters(declaration, base, tank)) {
    auto doubled = base;
    doubled.set(name, 2.0 * *base.find(name));
    const Tank other(declaration, doubled);
    const double r = other.residual(0.0, 1.0) / residual, c = other.coefficient() / coefficient;
    // Level 0 leaves only the flow's term in the ratio. With A = 0.5 and g = 10 the residual is
    // -1/(2·10·0.25) = -0.2; doubling A gives -0.05, ratio 0.25, and doubling g gives -0.1, ratio
    // 0.5.
    const ParameterRole role = r == 1.0 && c == 2.0    ? ParameterRole::tank_area
                               : r == 0.25 && c == 1.0 ? ParameterRole::opening_area
                               : r == 0.5 && c == 1.0  ? ParameterRole::gravity
                                                       : ParameterRole::other;
    roles.push_back({std::move(name), role});
  }
  return roles;
}

namespace {

void require_finite(const host::ParameterSet& parameters) {
  for (const auto& [name, value] : parameters.values())
    if (!std::isfinite(value))
      throw ModelError(fmt::format("parameter {} is {}: every parameter must be a finite number", name, value));
}

}  // namespace

void require_physical_parameters(const host::Declaration& declaration, const host::ParameterSet& parameters,
                                 const Tank& tank, bool balance) {
  require_physical_parameters(parameters, tank, tank_parameters(declaration, parameters, tank, balance));
}

void require_physical_parameters(const host::ParameterSet& parameters, const Tank& tank,
                                 const std::vector<std::string>& tank_parameter_names) {
  require_finite(parameters);
  for (const auto& name : tank_parameter_names) {
    // A name missing from the set counts as 0 and is refused below.
    const double* found = parameters.find(name);
    const double value = found ? *found : 0.0;
    if (!(value > 0.0))
      throw ModelError(
          fmt::format("parameter {} is {}: the tank's equations use it as an area or g, which must be "
                      "positive",
                      name, value));
  }
  // Positive parameters can still push this out of range: if A² overflows to infinity, the
  // quotient becomes -0, which fails r < 0.
  if (const double r = tank.residual(0.0, 1.0); !(r < 0.0) || !std::isfinite(r))
    throw ModelError(
        fmt::format("equation 0's residual at level 0 and flow 1 is {}; a tank's is -1/(2·g·A²), "
                    "negative and finite",
                    r));
}

}  // namespace vorsa::tank
