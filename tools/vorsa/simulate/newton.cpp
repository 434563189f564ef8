#include "newton.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

namespace vorsa::sim {

namespace {

struct Equation {
  const Tank& tank;
  Unknown unknown;
  double known;

  double level(double u) const { return unknown == Unknown::level ? u : known; }
  double flow(double u) const { return unknown == Unknown::flow ? u : known; }
  double residual(double u) const { return tank.residual(level(u), flow(u)); }
  double derivative(double u) const {
    const auto d = tank.derivatives(level(u), flow(u));
    return unknown == Unknown::level ? d[0] : d[1];
  }
  // The size of equation 0's terms: the level, and the flow's term, which is
  // the residual at level 0.
  double terms(double u) const { return std::fabs(level(u)) + std::fabs(tank.residual(0.0, flow(u))); }
};

// The middle of [a, b]: geometric when both have the same sign and neither
// is zero, so that a bracket spanning many decades shrinks by decades.
double middle(double a, double b) {
  if (a > 0.0 && b > 0.0) return std::sqrt(a) * std::sqrt(b);
  if (a < 0.0 && b < 0.0) return -(std::sqrt(-a) * std::sqrt(-b));
  return a / 2.0 + b / 2.0;
}

// The residual `r` at `x` with the size of equation 0's terms there and the
// residual accepted as zero.
void measure(NewtonResult& result, const Equation& eq, double x, double r) {
  result.residual = r;
  result.terms = eq.terms(x);
  result.bound = residual_ulps * DBL_EPSILON * result.terms;
}

// Once the residual has changed sign: the ends lo and hi of an interval with
// residuals of opposite sign, r_lo at lo.
struct Bracket {
  bool held = false;
  double lo = 0.0, hi = 0.0, r_lo = 0.0;

  // Takes the step to `x`, residual `r`, after the trace's previous one.
  void update(const std::vector<NewtonStep>& trace, double x, double r) {
    if (!held && trace.size() > 1) {
      const auto& previous = trace[trace.size() - 2];
      if ((previous.residual < 0.0) != (r < 0.0)) {
        held = true;
        lo = previous.value;
        r_lo = previous.residual;
        hi = x;
      }
    } else if (held) {
      if ((r < 0.0) == (r_lo < 0.0)) {
        lo = x;
        r_lo = r;
      } else {
        hi = x;
      }
    }
  }
};

// Accepted at `x` after `it` steps. One more Newton step, kept only when it
// lowers the residual, brings the answer to within rounding of the root.
double polish(NewtonResult& result, const Equation& eq, double x, double r, long it) {
  const double d = eq.derivative(x);
  const double polished = x - r / d;
  if (!std::isfinite(polished) || polished == x) return x;
  const double rp = eq.residual(polished);
  if (!(std::fabs(rp) < std::fabs(r))) return x;
  result.trace.push_back({static_cast<int>(it + 1), polished, rp});
  measure(result, eq, polished, rp);
  result.iterations = it + 1;
  return polished;
}

std::string no_answer_text(bool bracketed, long max_iterations, double r, double terms) {
  return bracketed ? fmt::format("no answer within {} steps; the residual is {:.3g} times the size "
                                 "of its terms",
                                 max_iterations, std::fabs(r) / terms)
                   : fmt::format("the residual did not change sign in {} steps: equation 0 has no "
                                 "root near the start (a flow needs a level of 0 or more; without "
                                 "a start, one from the module's scale is used)",
                                 max_iterations);
}

}  // namespace

double scaled_start(const Tank& tank, Unknown unknown, double known, double sign) {
  if (unknown == Unknown::level) return 0.0;
  const double inverse_d = -tank.residual(0.0, 1.0);
  const double start = std::sqrt(std::fabs(known)) / std::sqrt(inverse_d);
  if (!std::isfinite(start)) return std::copysign(1.0, sign);
  return std::copysign(start, sign);
}

NewtonResult solve_equation0(const Tank& tank, Unknown unknown, double known, double guess,
                             const NewtonOptions& options) {
  tank.require_assertion();
  NewtonResult result;
  const Equation eq{tank, unknown, known};

  double x = guess;
  Bracket bracket;
  double previous_abs = HUGE_VAL;
  auto finish = [&](bool converged, std::string message) {
    result.converged = converged;
    result.value = x;
    result.message = std::move(message);
    return result;
  };

  for (long it = 0;; ++it) {
    const double r = eq.residual(x);
    result.trace.push_back({static_cast<int>(it), x, r});
    measure(result, eq, x, r);
    result.iterations = it;
    if (!std::isfinite(r))
      return finish(false, fmt::format("the module's residual at {} is {}: its arithmetic leaves the double range{}", x,
                                       r, it > 0 ? " (a start nearer the root, or none, avoids this)" : ""));
    if (!std::isfinite(result.terms))
      return finish(false, fmt::format("the terms of equation 0 at {} overflow the double range", x));
    if (std::fabs(r) <= result.bound) {
      x = polish(result, eq, x, r, it);
      return finish(true, fmt::format("the residual is within {} units in the last place of the size of its terms ({})",
                                      residual_ulps, result.terms));
    }
    if (it == options.max_iterations)
      return finish(false, no_answer_text(bracket.held, options.max_iterations, r, result.terms));
    bracket.update(result.trace, x, r);

    const double d = eq.derivative(x);
    double next = x - r / d;
    const bool newton_ok = std::isfinite(d) && d != 0.0 && std::isfinite(next);
    if (bracket.held) {
      const double lo = bracket.lo, hi = bracket.hi;
      const double a = std::fmin(lo, hi), b = std::fmax(lo, hi);
      if (!newton_ok || !(next > a && next < b) || !(std::fabs(r) < 0.5 * previous_abs)) next = middle(lo, hi);
      if (next == lo || next == hi) {
        // The bracket holds adjacent doubles: the better end is the answer
        // the doubles allow, accepted or not by the test above.
        x = std::fabs(bracket.r_lo) < std::fabs(r) ? lo : x;
        const double rx = eq.residual(x);
        measure(result, eq, x, rx);
        if (std::fabs(rx) <= result.bound) return finish(true, "the root lies between adjacent doubles");
        return finish(false, fmt::format("the root lies between adjacent doubles, where the residual is {:.3g} times "
                                         "the size of its terms: the module's arithmetic loses precision here",
                                         std::fabs(rx) / result.terms));
      }
    } else if (!newton_ok) {
      if (!std::isfinite(d) || d == 0.0)
        return finish(false, fmt::format("the module's derivative with respect to the unknown is {} at {}{}", d, x,
                                         std::isfinite(d) ? "" : ": its arithmetic leaves the double range"));
      return finish(false, fmt::format("the Newton step from {} leaves the double range", x));
    }
    previous_abs = std::fabs(r);
    x = next;
  }
}

}  // namespace vorsa::sim
