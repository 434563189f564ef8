// The rules a tank run's inputs must keep, each with the one sentence that
// refuses it, and the sentences of a run that ends badly. The command line,
// the Python package and the FMU export all call these, so that each refuses
// the same input in the same words.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "newton.h"
#include "tank.h"

namespace vorsa::tank {

struct SimulationResult;

// The initial level: zero or positive, finite, and 0 or within
// min_magnitude to max_magnitude (integrate.h). Throws ModelError.
void require_initial_level(double level0);

// The stop time: positive, finite, within the magnitudes. Throws ModelError.
void require_stop_time(double stop_time);

// An output interval that is given: positive, finite, within the
// magnitudes. (0 in SimulationOptions means "the default"; given, it is
// refused here.) Throws ModelError.
void require_output_interval(double interval);

// One inflow's value: 0, or finite within the magnitudes. Throws ModelError.
void require_inflow(double inflow);

// At most one inflow value per inflow of the tank: "3 inflows given, but
// Vorsa.dolvy has 1 inflow". Throws ModelError.
void require_inflow_count(const TankLayout& layout, std::size_t given);

// The module's assertion refusing its parameters, as every face says it:
// "Vorsa.dolvy:36:15-36:27: Input must be non zero [identifier]: the
// parameter Sodtok = 0 makes it fail (it holds once it is not 0)", the last
// part when the failure names its zeros.
std::string assertion_sentence(const AssertionFailure& failure);

// That last part alone, ": the parameter Sodtok = 0 makes it fail (...)";
// "" for no zeros.
std::string assertion_zeros_clause(const std::vector<std::pair<std::string, double>>& zeros);

// Newton's method did not converge on `unknown`: "not converged: WHY;
// residual R at flow = V".
std::string not_converged(const NewtonResult& result, Unknown unknown);

// "the integration failed: WHY", the message of a run that ended in failure.
std::string integration_failure(const SimulationResult& result);

}  // namespace vorsa::tank
