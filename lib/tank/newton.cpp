#include "newton.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

namespace vorsa::tank {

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

// A term of equation 0 with the relative resolution of doubles: 0, or a
// normal number. Below DBL_MIN the spacing of doubles stays fixed while the
// numbers shrink, so a residual within rounding of such terms says nothing.
bool resolved(double v) { return v == 0.0 || std::fabs(v) >= DBL_MIN; }

// What of equation 0 at `x` the module computes in subnormal numbers, or
// empty when its terms all have relative resolution: the level, the flow's
// square and the flow's term flow²/D (the residual at level 0), each 0 only
// where the flow or the level is.
std::string subnormal_term(const Equation& eq, double x) {
  const double level = eq.level(x), flow = eq.flow(x);
  const double square = flow * flow, term = eq.tank.residual(0.0, flow);
  auto shown = [](const char* what, double v) {
    return v == 0.0 ? fmt::format("{} underflows to 0", what) : fmt::format("{} is {}", what, v);
  };
  if (!resolved(level)) return shown("the level", level);
  if (!resolved(square) || (square == 0.0 && flow != 0.0)) return shown("the flow's square", square);
  if (!resolved(term) || (term == 0.0 && flow != 0.0)) return shown("the flow's term flow²/D", term);
  return {};
}

std::string subnormal_text(const std::string& term) {
  return fmt::format(
      "the module's arithmetic is subnormal here: {}, below {:g}, the smallest normal double, where "
      "doubles lose their relative resolution",
      term, DBL_MIN);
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
  return bracketed ? fmt::format(
                         "no answer within {} steps; the residual is {:.3g} times the size "
                         "of its terms",
                         max_iterations, std::fabs(r) / terms)
                   : fmt::format(
                         "the residual did not change sign in {} steps: equation 0 has no "
                         "root near the start (a flow needs a level of 0 or more; without "
                         "a start, one from the module's scale is used)",
                         max_iterations);
}

// The flow at `level` as the module's residual scales equation 0:
// sqrt(level) / sqrt(-residual(0, 1)); not finite when that leaves the range.
double scaled_flow(const Tank& tank, double level) {
  return std::sqrt(std::fabs(level)) / std::sqrt(-tank.residual(0.0, 1.0));
}

// The iteration ran out of steps on the way down to a flow that exists:
// far above a root of equation 0 (level - flow²/D) a Newton step only halves
// the flow, so a start 2^200 above the root is still far from it after 200
// steps. `root` is the root from the module's scale.
std::string far_start_text(long max_iterations, double start, double x, double root) {
  if (root == 0.0)
    return fmt::format(
        "the residual did not change sign in {} steps: from the start {} the flow came down to {} on the "
        "way to the double root 0 at level 0, where each Newton step only halves it; without a start, "
        "the flow 0 is found at once",
        max_iterations, start, x);
  return fmt::format(
      "the residual did not change sign in {} steps: from the start {} the flow came down to {}, still "
      "{:.3g} times the root near {} that the module's scale gives, since far above a root each "
      "Newton step only halves the flow; a start nearer the root, or none, reaches it",
      max_iterations, start, x, x / root, root);
}

}  // namespace

double scaled_start(const Tank& tank, Unknown unknown, double known, double sign) {
  if (unknown == Unknown::level) return 0.0;
  const double start = scaled_flow(tank, known);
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
      if (const auto term = subnormal_term(eq, x); !term.empty()) return finish(false, subnormal_text(term));
      return finish(true, fmt::format("the residual is within {} units in the last place of the size of its terms ({})",
                                      residual_ulps, result.terms));
    }
    if (it == options.max_iterations) {
      if (!bracket.held && unknown == Unknown::flow && known >= 0.0) {
        const double root = std::copysign(scaled_flow(tank, known), x);
        // A negative residual: the flow is still beyond the root, |x| > root.
        if (r < 0.0 && std::isfinite(root))
          return finish(false, far_start_text(options.max_iterations, guess, x, root));
      }
      return finish(false, no_answer_text(bracket.held, options.max_iterations, r, result.terms));
    }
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
        if (const auto term = subnormal_term(eq, x); !term.empty()) return finish(false, subnormal_text(term));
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

bool warm_flow(const Tank& tank, double level, double guess, double& flow) {
  if (!(level > 0.0) || !std::isfinite(level) || !(guess > 0.0) || !std::isfinite(guess)) return false;
  double x = guess;
  for (int it = 0; it < warm_iterations; ++it) {
    const double r = tank.residual(level, x);
    const double term = std::fabs(level - r);
    if (!std::isfinite(r) || !std::isfinite(term)) return false;
    if (std::fabs(r) <= residual_ulps * DBL_EPSILON * (level + term)) {
      if (!(level >= DBL_MIN) || !(x * x >= DBL_MIN) || !(term >= DBL_MIN)) return false;
      flow = x;
      return true;
    }
    const double next = x - r / tank.derivatives(level, x)[1];
    if (!(next > 0.0) || !std::isfinite(next)) return false;
    x = next;
  }
  return false;
}

}  // namespace vorsa::tank
