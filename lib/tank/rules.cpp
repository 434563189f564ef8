#include "rules.h"

#include <fmt/format.h>

#include <cmath>

#include "format.h"
#include "integrate.h"
#include "newton.h"
#include "tank_runs.h"

namespace vorsa::tank {

namespace {

void require_magnitude(double value, const char* what, bool zero_allowed) {
  if (!std::isfinite(value) || value < 0.0 || (value == 0.0 && !zero_allowed))
    throw ModelError(fmt::format("the {} must be {} and finite, not {}", what,
                                 zero_allowed ? "zero or positive" : "positive", value));
  if (value != 0.0 && (value < min_magnitude || value > max_magnitude))
    throw ModelError(
        fmt::format("the {} {} is outside {:g} to {:g}, where its square and the tolerances that follow "
                    "from it stay normal doubles",
                    what, value, min_magnitude, max_magnitude));
}

}  // namespace

void require_initial_level(double level0) { require_magnitude(level0, "initial level", true); }
void require_stop_time(double stop_time) { require_magnitude(stop_time, "stop time", false); }
void require_output_interval(double interval) { require_magnitude(interval, "output interval", false); }

void require_inflow(double q) {
  if (!std::isfinite(q) || (q != 0.0 && (std::fabs(q) < min_magnitude || std::fabs(q) > max_magnitude)))
    throw ModelError(fmt::format("an inflow must be 0 or finite within {:g} to {:g} in magnitude, not {}",
                                 min_magnitude, max_magnitude, q));
}

void require_inflow_count(const TankLayout& layout, std::size_t given) {
  if (given <= layout.inflows.size()) return;
  throw ModelError(fmt::format("{} inflow{} given, but {} has {} inflow{}", given, given == 1 ? "" : "s",
                               layout.component.empty() ? "the component" : layout.component, layout.inflows.size(),
                               layout.inflows.size() == 1 ? "" : "s"));
}

std::string assertion_sentence(const AssertionFailure& f) {
  return f.location + ": " + f.message + " [" + f.identifier + "]" + assertion_zeros_clause(f.zeros);
}

std::string assertion_zeros_clause(const std::vector<std::pair<std::string, double>>& zeros) {
  if (zeros.empty()) return "";
  std::string named;
  for (std::size_t k = 0; k < zeros.size(); ++k)
    named += fmt::format("{}{} = {}",
                         k == 0                  ? ""
                         : k + 1 == zeros.size() ? " and "
                                                 : ", ",
                         zeros[k].first, format::format_double(zeros[k].second));
  return fmt::format(": the parameter{} {} make{} it fail (it holds once {} not 0)", zeros.size() == 1 ? "" : "s",
                     named, zeros.size() == 1 ? "s" : "", zeros.size() == 1 ? "it is" : "they are");
}

std::string not_converged(const NewtonResult& r, Unknown unknown) {
  return fmt::format("not converged: {}; residual {} at {} = {}", r.message, format::format_double(r.residual),
                     unknown_name(unknown), format::format_double(r.value));
}

std::string integration_failure(const SimulationResult& result) { return "the integration failed: " + result.message; }

}  // namespace vorsa::tank
