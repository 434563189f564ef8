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
// A tank with a positive total inflow never empties (its level tends to the
// balance level q²/(2·g·A²) > 0), so it runs to the stop time. Otherwise the
// integration ends at the stop time or when the tank runs empty. Without
// inflow the level only touches zero there (it falls as (sqrt(h0) - k·t)², a
// double root, which a sign test cannot see), so the root function is the
// flow, which falls linearly through zero. With a net outflow the root
// function is the level's square root, negative when the level or the flow
// is: it crosses zero with a finite slope exactly where the level reaches
// zero; a net outflow below rtol of the flow's scale counts as none. Beyond that
// point equation 0's flow(level) = sqrt(level·D) has a branch point (infinite
// dflow/dlevel), where the DAE is singular, so nothing is integrated past it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tank.h"

namespace vorsa::tank {

struct Sample {
  double time, level, flow;
};

struct SimulationOptions {
  double level0 = 0.0;
  std::vector<double> inflows;  // one per inflow of the component at most; missing ones are 0
  double stop_time = 0.0;
  double output_interval = 0.0;  // 0: stop_time / default_row_count
  double start_time = 0.0;
  double relative_tolerance = 1e-10;  // absolute tolerances follow from the run's scales
  long max_steps_per_output = 500000;
  // When not empty, the rows after the first are at these times instead of
  // every output interval: after the start time, increasing, at most the
  // stop time; a last row at the stop time follows unless the last is it.
  std::vector<double> output_times;
  // A run its caller steps to times of its own (Stepper::at): no row count
  // is planned from the stop time and the output interval, which only sets
  // the times at() takes as rows, and the stop time may be +infinity, a run
  // without end.
  bool stepped = false;
};

// The scale of the level of a tank left to itself: the start level, or the
// balance level q²·(1/D) of a positive net inflow q when that is higher; 1
// when both are 0 or the scale is not a positive finite number (an empty
// tank nothing flows into stays empty at any scale).
double level_nominal(const Tank& tank, double level0, std::span<const double> inflows);

// How long a tank left to itself takes to show what it does. Without a
// positive net inflow, the time it takes to run empty from `level0`
// (Torricelli's closed form: equation 0 is level = flow²/D, so the level's
// square root falls at sqrt(D)/(2·|c|) and the tank is empty after
// 2·|c|·sqrt(level0/D)); with one, five time constants of its approach to the
// balance level q²/D (2·|c|·balance/q at that level), plus the time to fall
// to it from a start above it. A tank that is empty and stays so takes the
// time it would to run empty from level_nominal(). 0 when that is not a
// positive finite time.
double settling_time(const Tank& tank, double level0, std::span<const double> inflows);

// The rows of a run without an output interval, after the first.
inline constexpr double default_row_count = 100.0;

// The time between rows: the output interval, or the stop time over
// default_row_count when none is given.
inline double row_interval_of(const SimulationOptions& options) {
  return options.output_interval != 0.0 ? options.output_interval : options.stop_time / default_row_count;
}

// The ranges simulate accepts, refused outside with ModelError.
inline constexpr double min_relative_tolerance = 1e-12, max_relative_tolerance = 1e-3;
// Times, levels and flows stay within these magnitudes (or are 0), so that
// their squares and the tolerances derived from them are normal doubles.
inline constexpr double min_magnitude = 1e-150, max_magnitude = 1e150;
inline constexpr double max_rows = 1e10;

enum class StopReason { stop_time, empty, failure };

// "stop_time", "empty", "failure": the names simulate --json prints.
const char* stop_reason_name(StopReason reason);

struct SimulationResult {
  std::vector<Sample> samples;  // only from the collecting simulate(): t0 + i·DT for i = 0, 1, ..., then the end
  Sample first{}, last{};
  std::size_t rows = 0;
  StopReason reason = StopReason::failure;
  double end_time = 0.0;
  double root_precision = 0.0;  // for StopReason::empty after t0: the empty time is known to this
  std::string message;          // why IDA failed, for StopReason::failure
  // A positive inflow below the flow's resolution: when the tank settled on
  // its balance level, after which every row is that level and the inflow
  // (0 when it did not), and what the note says of it.
  double settled_time = 0.0;
  std::string note;
  long steps = 0, residual_evaluations = 0, jacobian_evaluations = 0, nonlinear_iterations = 0;
  double output_interval = 0.0;  // as used
  double level_scale = 0.0;      // the run's level range, and the flow there, which the tolerances follow
  double flow_scale = 0.0;
  double level_tolerance = 0.0, flow_tolerance = 0.0;  // IDA's absolute tolerances
};

// Called with every row as it is produced; may throw to end the run.
using RowSink = std::function<void(const Sample&)>;

// Throws ModelError for input that cannot be integrated (a negative, NaN or
// out-of-range initial level, a non-positive, non-finite or out-of-range stop
// time or output interval, more rows than max_rows, a tolerance outside its
// range, more inflows than the component has, a non-finite inflow, a
// coefficient of dlevel/dt that is not negative, a derivative with respect
// to the flow more than a tenth off what the module's residual implies, where
// its arithmetic underflows) and AssertionFailed when the module's assertion
// refuses its parameters. A positive inflow below the flow's absolute
// tolerance drains as none until the tank settles on its balance level; the
// rows after are that level and the inflow, and `note` says so. An IDA failure is reported in
// the result, after the rows computed so far were given to `sink`.
SimulationResult simulate(const Tank& tank, const SimulationOptions& options, const RowSink& sink);

// The same, keeping every row in `samples`.
SimulationResult simulate(const Tank& tank, const SimulationOptions& options);

// One run of simulate() made a row at a time: started once, each call of
// next() integrates on to the row after. simulate() is this loop, so the
// rows, and the calls of IDA that make them, are the same whoever drives it.
// The tank must outlive the stepper.
class Stepper {
 public:
  // Checks the options as simulate() does, throwing what it throws.
  Stepper(const Tank& tank, SimulationOptions options);
  ~Stepper();
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  // The next row, valid until the next call; null once the run has ended
  // (at its stop time, where the tank ran empty, or where IDA failed). Throws
  // what simulate() throws after its first row.
  const Sample* next();
  // The tank at time `t`, after the last row returned and at most the stop
  // time: IDA integrates on to t, or to where the tank runs empty before it
  // (the row is then the empty one, at its time, and the run is done); null
  // once the run has ended or where IDA failed. A `t` within the rounding of
  // a sum of i output intervals of row i's time t0 + i·DT (capped at 1e-6·DT),
  // or within a few units in the last place of the stop time, is that time,
  // and the row there is next()'s row i to the bit. The first call's time
  // sets IDA's first step, as next()'s row 1 does: the rows are next()'s when
  // it is row 1's time. For a run with options.stepped set.
  const Sample* at(double t);
  // Whether the run has ended: after its last row was returned, or after
  // next() returned null.
  bool done() const;
  // The run's rows so far, first and last; complete, with its stop reason
  // and IDA's work counts, once done().
  const SimulationResult& result() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorsa::tank
