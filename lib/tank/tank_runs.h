// What solve and simulate do with a module's tank beyond reading arguments
// and printing, written once for the command line, the Python package and
// whatever else runs a tank: reading the tank, the order of the checks (the
// known value, the module's assertion, the physical parameters, the start),
// and the result with the names the messages use.
//
// Errors: ModelError is bad input (exit status 2 on the command line,
// ValueError in Python), AssertionFailed is the module's own refusal of its
// parameters (exit status 1).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host.h"
#include "integrate.h"
#include "loader.h"
#include "newton.h"
#include "rules.h"
#include "tank.h"

namespace vorsa::tank {

// The tank of `declaration` with `parameters`. Throws ModelError with
// not_a_tank()'s message, naming the module as `shown_path`.
Tank open_tank(const host::Declaration& declaration, const host::ParameterSet& parameters,
               const std::string& shown_path);

// "flow", "level"
const char* unknown_name(Unknown unknown);
// The other one: "level" for the flow, "flow" for the level.
const char* known_name(Unknown unknown);

// The variable holding the unknown, and the one holding the known value.
std::size_t unknown_variable(const Tank& tank, Unknown unknown);
std::size_t known_variable(const Tank& tank, Unknown unknown);

struct SolveRequest {
  Unknown unknown = Unknown::flow;
  double known = 0.0;
  std::optional<double> start;  // of the unknown; default scaled_start()
};

struct Solution {
  Unknown unknown = Unknown::flow;
  double known = 0.0, guess = 0.0;
  NewtonResult result;
};

// In this order: a known value that is not finite is refused (ModelError),
// the module's assertion must hold (AssertionFailed), the parameters must
// have physical meaning for equation 0 (ModelError), a start that is not
// finite is refused (ModelError); then Newton (solve_equation0). Not
// converging is a result, not an error.
Solution solve_tank(const host::Declaration& declaration, const host::ParameterSet& parameters, const Tank& tank,
                    const SolveRequest& request);

// The module's assertion must hold (AssertionFailed), the parameters must
// have physical meaning for both equations (ModelError); then the
// integration (simulate(), whose own refusals of the options are ModelError).
// Every row goes to `sink` as it is made.
SimulationResult simulate_tank(const host::Declaration& declaration, const host::ParameterSet& parameters,
                               const Tank& tank, const SimulationOptions& options, const RowSink& sink);

}  // namespace vorsa::tank
