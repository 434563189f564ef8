/*
 * Turns a tank's layout into a table of variable indices, role names and units, and looks entries
 * up in either direction. An empty table stands for a module without a recognised tank: labels
 * then fall back to the bare index, while a lookup by role throws.
 */
#include "roles.h"

#include <fmt/format.h>

#include <algorithm>

#include "inputs.h"
#include "parameter_names.h"
#include "probe.h"

namespace vorsa::tank {

std::string inflow_name(std::size_t k, std::size_t count) {
  return count == 1 ? std::string("inflow") : fmt::format("inflow{}", k + 1);
}

std::vector<VariableRole> variable_roles(const TankLayout& layout) {
  std::vector<VariableRole> roles;
  // A negative index marks a variable that was not found; cast to std::size_t it would become a
  // huge index.
  if (layout.level < 0 || layout.flow < 0) return roles;
  roles.push_back({static_cast<std::size_t>(layout.level), "level", "m"});
  roles.push_back({static_cast<std::size_t>(layout.flow), "flow", "m³/s"});
  for (std::size_t k = 0; k < layout.inflows.size(); ++k)
    roles.push_back({static_cast<std::size_t>(layout.inflows[k]), inflow_name(k, layout.inflows.size()), "m³/s"});
  std::sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.variable < b.variable; });
  return roles;
}

std::vector<VariableRole> variable_roles(const host::Declaration& declaration) {
  host::ParameterSet ones;
  for (const auto& name : host::requested_parameter_names(declaration)) ones.set(name, 1.0);
  try {
    return variable_roles(Tank(declaration, ones).layout());
  } catch (const std::exception&) {  // ModelError, or a parameter block the setup refuses
    // A tank that cannot be set up gives the same empty table as a layout without level or flow,
    // so callers handle one case.
    return {};
  }
}

// The pointer refers into `roles`, so it must not outlive that vector or a change to it.
const VariableRole* role_of(const std::vector<VariableRole>& roles, std::size_t variable) {
  const auto at = std::find_if(roles.begin(), roles.end(), [&](const auto& r) { return r.variable == variable; });
  return at == roles.end() ? nullptr : &*at;
}

std::string variable_label(const std::vector<VariableRole>& roles, std::size_t variable) {
  const auto* r = role_of(roles, variable);
  return r ? fmt::format("x{} {}", variable, r->role) : fmt::format("x{}", variable);
}

std::size_t variable_of_role(const std::vector<VariableRole>& roles, std::string_view role) {
  for (const auto& r : roles)
    if (r.role == role) return r.variable;
  if (roles.empty())
    throw inputs::UsageError(
        fmt::
            format("unknown variable '{}': the module is not a tank this host can run, so its variables have no roles; "
                   "give a variable by its index",
                   role));
  std::vector<std::string> names;
  for (const auto& r : roles) names.push_back(r.role);
  std::string listed;
  // Three roles read "level (variable 0), flow (variable 1) and inflow (variable 2)". Testing k ==
  // 0 first keeps a single entry free of a leading " and ". Names and roles share the index k
  // because one was filled from the other in order.
  for (std::size_t k = 0; k < names.size(); ++k)
    listed += fmt::format("{}{} (variable {})",
                          k == 0                  ? ""
                          : k + 1 == names.size() ? " and "
                                                  : ", ",
                          names[k], roles[k].variable);
  const auto near = inputs::nearest_name(role, names);
  throw inputs::UsageError(fmt::format("unknown variable '{}': a variable is given by its index or by its role, {}{}",
                                       role, listed, near ? fmt::format(" (did you mean '{}'?)", *near) : ""));
}

}  // namespace vorsa::tank
