#include "tank_runs.h"

#include <fmt/format.h>

#include <cmath>

#include "physical.h"

namespace vorsa::tank {

Tank open_tank(const host::Declaration& declaration, const host::ParameterSet& parameters,
               const std::string& shown_path) {
  try {
    return Tank(declaration, parameters);
  } catch (const ModelError& e) {
    throw ModelError(not_a_tank(shown_path, e));
  }
}

const char* unknown_name(Unknown unknown) { return unknown == Unknown::flow ? "flow" : "level"; }
const char* known_name(Unknown unknown) { return unknown == Unknown::flow ? "level" : "flow"; }

std::size_t unknown_variable(const Tank& tank, Unknown unknown) {
  return static_cast<std::size_t>(unknown == Unknown::flow ? tank.layout().flow : tank.layout().level);
}

std::size_t known_variable(const Tank& tank, Unknown unknown) {
  return static_cast<std::size_t>(unknown == Unknown::flow ? tank.layout().level : tank.layout().flow);
}

Solution solve_tank(const host::Declaration& declaration, const host::ParameterSet& parameters, const Tank& tank,
                    const SolveRequest& request) {
  Solution s;
  s.unknown = request.unknown;
  s.known = request.known;
  if (!std::isfinite(s.known))
    throw ModelError(fmt::format("the {} must be finite, not {}", known_name(s.unknown), s.known));
  tank.require_assertion();
  require_physical_parameters(declaration, parameters, tank, false);
  s.guess = request.start ? *request.start : scaled_start(tank, s.unknown, s.known);
  if (!std::isfinite(s.guess))
    throw ModelError(fmt::format("the start for the {} must be finite, not {}", unknown_name(s.unknown), s.guess));
  s.result = solve_equation0(tank, s.unknown, s.known, s.guess);
  return s;
}

SimulationResult simulate_tank(const host::Declaration& declaration, const host::ParameterSet& parameters,
                               const Tank& tank, const SimulationOptions& options, const RowSink& sink) {
  tank.require_assertion();
  require_physical_parameters(declaration, parameters, tank, true);
  // Nothing reads the host's record of the run's calls, which would grow
  // with every host call the module makes from its callbacks.
  const host::RecordingPaused quiet;
  return simulate(tank, options, sink);
}

}  // namespace vorsa::tank
