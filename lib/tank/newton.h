// Solving the tank's equation 0 for one of its two variables, the other held
// fixed: a safeguarded Newton iteration on the module's residual and
// derivatives, which accepts an answer only when the residual there is within
// rounding of zero.
#pragma once

#include <string>
#include <vector>

#include "tank.h"

namespace vorsa::tank {

enum class Unknown { flow, level };

struct NewtonStep {
  int iteration;    // 0 is the initial guess
  double value;     // the unknown
  double residual;  // equation 0's residual there
};

struct NewtonResult {
  bool converged = false;
  double value = 0.0;     // the unknown at the end
  double residual = 0.0;  // equation 0's residual at `value`
  double terms = 0.0;     // the size of equation 0's terms there, |level| + |residual(0, flow)|
  double bound = 0.0;     // the residual accepted as zero: residual_ulps · DBL_EPSILON · terms
  long iterations = 0;    // Newton (or bisection) steps taken
  std::vector<NewtonStep> trace;
  std::string message;  // why it ended, in the user's terms
};

struct NewtonOptions {
  long max_iterations = 200;
};

// The residual accepted as zero, in units of DBL_EPSILON times the size of
// equation 0's terms: the correctly rounded root leaves a residual of about
// 3 of them (one rounding each in flow², the division and the subtraction).
inline constexpr double residual_ulps = 16.0;

// The start Newton needs no more than a few steps from: the root of equation
// 0 as the module's own residual scales it. For the flow at level h that is
// sqrt(h) / sqrt(-residual(0, 1)) (equation 0 is level - flow²/D, so
// residual(0, 1) = -1/D), with the sign of `sign`; for the level it is 0,
// where equation 0 is linear. Falls back to 1 when that is not finite.
double scaled_start(const Tank& tank, Unknown unknown, double known, double sign = 1.0);

// Solves residual(level, flow) = 0 for `unknown`, starting from `guess`, with
// the other variable fixed at `known`. Throws AssertionFailed when the
// module's assertion refuses its parameters.
//
// Newton steps with the module's derivative; once two iterates have residuals
// of opposite sign the root is bracketed, and a step that leaves the bracket
// (or does not shrink the residual) is replaced by bisection of the bracket
// (geometric when both ends have the same sign, so that it crosses the double
// range in a few dozen steps). The answer is accepted only when
// |residual| <= residual_ulps · DBL_EPSILON · terms at that value, judged
// after the step, and only where the module's arithmetic has the relative
// resolution of doubles there: the level, the flow's square and the flow's
// term flow²/D normal doubles, or 0 where the flow or the level is (else
// "the module's arithmetic is subnormal here: ..."); anything else is "not
// converged" with the reason.
NewtonResult solve_equation0(const Tank& tank, Unknown unknown, double known, double guess,
                             const NewtonOptions& options = {});

// Newton steps a warm start takes at most in warm_flow().
inline constexpr int warm_iterations = 8;

// The flow at `level` from `guess`, a flow near the answer (the last one
// found at a level near this one): Newton on equation 0 with the module's
// derivative, the answer accepted by solve_equation0's test (the residual
// within residual_ulps · DBL_EPSILON of the terms, the level, the flow's
// square and its term normal doubles), the terms taken as |level| plus
// |level - residual|, equation 0's flow term. Checks no assertion, keeps no
// trace, formats and allocates nothing: false when the level or the guess is
// not positive and finite, or no answer is accepted within warm_iterations
// steps, where solve_equation0 gives the answer or says why there is none.
bool warm_flow(const Tank& tank, double level, double guess, double& flow);

}  // namespace vorsa::tank
