// The tank's variables by role: the one table of their names and units that
// every face shows beside the module's indices (inspect, eval, solve, the
// Python package, the FMU's variables), and reads back where a variable is
// given by its role (--var level=1, {"level": 1}).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "tank.h"

namespace vorsa::tank {

struct VariableRole {
  std::size_t variable = 0;  // the index in the module's variable vector
  std::string role;          // "level", "flow", "inflow" (one inflow) or "inflow1", "inflow2", ...
  std::string unit;          // "m", "m³/s"
};

// The name of inflow k (from 0) of `count`: "inflow" for a tank with one,
// "inflow1", "inflow2", ... for several.
std::string inflow_name(std::size_t k, std::size_t count);

// The level, the flow and each inflow of `layout`, in variable order.
std::vector<VariableRole> variable_roles(const TankLayout& layout);

// The roles of the tank `declaration` describes, read as the simulations
// read it with every parameter the module asks for at 1; none when it is
// not a tank this host can run (a variable without a role is shown by its
// index alone).
std::vector<VariableRole> variable_roles(const host::Declaration& declaration);

// The entry of `roles` for `variable`, or null.
const VariableRole* role_of(const std::vector<VariableRole>& roles, std::size_t variable);

// A variable as the text forms name it: "x4 level" where it has a role,
// "x4" where it has none.
std::string variable_label(const std::vector<VariableRole>& roles, std::size_t variable);

// The index of the variable `role` names; throws ModelError naming the roles
// there are (with "did you mean" for a near one), or saying the module's
// variables have none.
std::size_t variable_of_role(const std::vector<VariableRole>& roles, std::string_view role);

}  // namespace vorsa::tank
