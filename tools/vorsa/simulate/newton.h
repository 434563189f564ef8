// Solving the tank's equation 0 for one of its two variables, the other held
// fixed, by Newton's method (KINSOL) with the module's residual and
// derivatives.
#pragma once

#include <string>
#include <vector>

#include "tank.h"

namespace vorsa::sim {

enum class Unknown { flow, level };

// Where Newton starts when the caller names no start: flow 1 (the positive
// root), level 0.
constexpr double default_guess(Unknown unknown) { return unknown == Unknown::flow ? 1.0 : 0.0; }

struct NewtonStep {
  int iteration;    // 0 is the initial guess
  double value;     // the unknown
  double residual;  // equation 0's residual there
};

struct NewtonResult {
  bool converged = false;
  double value = 0.0;     // the unknown at the end
  double residual = 0.0;  // equation 0's residual at `value`
  long iterations = 0;    // Newton iterations KINSOL made
  std::vector<NewtonStep> trace;
  std::string message;  // how KINSOL ended
};

struct NewtonOptions {
  long max_iterations = 200;
};

// Solves residual(level, flow) = 0 for `unknown`, starting from `guess`, with
// the other variable fixed at `known`. Throws AssertionFailed when the
// module's assertion refuses its parameters. Plain Newton: the Jacobian (the
// module's derivative) is evaluated at every iterate, no line search. The
// residual is scaled by the size of its terms at the start, and the solve ends
// when the scaled residual is within a few units in the last place of zero or
// the step is below rounding.
NewtonResult solve_equation0(const Tank& tank, Unknown unknown, double known, double guess,
                             const NewtonOptions& options = {});

}  // namespace vorsa::sim
