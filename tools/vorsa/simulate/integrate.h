// Integrating the tank as a DAE with IDA.
//
// Unknowns y = (level, flow). Residuals:
//   F0 = equation 0's residual (the module's callback),
//   F1 = row·x - c·dlevel/dt (equation 1's row and coefficient),
// with the inflows of the row held at given constant values. The iteration
// matrix dF/dy + cj·dF/dy' comes from the module's derivatives and row.
// Initial values are made consistent: the flow solves equation 0 at the
// initial level (Newton, positive branch), dlevel/dt follows from equation 1,
// dflow/dt from the derivative of equation 0 along the solution. An empty
// tank that fills starts on equation 0's branch point (the flow grows as
// sqrt(t)); there the integration starts 1e-12·T after t0 from the series
// solution, and the row at t0 is the exact (0, 0).
//
// The integration ends at the stop time, or when the tank runs empty. The
// level only touches zero there (it falls as (sqrt(h0) - k·t)², a double
// root, which a sign test cannot see), so the root function is the level's
// square root signed by the flow, sign(flow)·sqrt(|level|): it crosses zero
// with a finite slope exactly where the level reaches zero. Beyond that point
// equation 0's flow(level) = sqrt(level·D) has a branch point (infinite
// dflow/dlevel), where the DAE is singular, so nothing is integrated past it.
#pragma once

#include <string>
#include <vector>

#include "tank.h"

namespace vorsa::sim {

struct Sample {
  double time, level, flow;
};

struct SimulationOptions {
  double level0 = 0.0;
  std::vector<double> inflows;  // one per inflow of the component at most; missing ones are 0
  double stop_time = 0.0;
  double output_interval = 0.0;  // 0: stop_time / 100
  double start_time = 0.0;
  double relative_tolerance = 1e-10;  // absolute tolerances follow from the problem's scales
  long max_steps_per_output = 500000;
};

enum class StopReason { stop_time, empty, failure };

// "stop_time", "empty", "failure": the names simulate --json prints.
const char* stop_reason_name(StopReason reason);

struct SimulationResult {
  std::vector<Sample> samples;  // t0 + i·DT for i = 0, 1, ..., then the end time
  StopReason reason = StopReason::failure;
  double end_time = 0.0;
  std::string message;  // why IDA failed, for StopReason::failure
  long steps = 0, residual_evaluations = 0, jacobian_evaluations = 0, nonlinear_iterations = 0;
  double output_interval = 0.0;  // as used
};

// Throws ModelError for input that cannot be integrated (a negative or NaN
// initial level, a non-positive or non-finite stop time or output interval,
// more inflows than the component has, a relative tolerance outside (0, 1),
// a zero or non-finite coefficient of dlevel/dt) and AssertionFailed when the
// module's assertion refuses its parameters. An IDA failure is reported in
// the result.
SimulationResult simulate(const Tank& tank, const SimulationOptions& options);

}  // namespace vorsa::sim
