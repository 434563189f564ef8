#include "integrate.h"

#include <fmt/format.h>
#include <ida/ida.h>
#include <ida/ida_ls.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "newton.h"
#include "rules.h"
#include "sundials_handles.h"

namespace vorsa::tank {

namespace {

struct Problem {
  const Tank* tank;
  std::vector<double> inflows;
  double c;
  int level, flow;                // the tank's variable indices, for the row's entries
  double settle_flow = 0.0;       // the inflow of a tank that settles below the flow's resolution (see settles), or 0
  double unresolved_time = 0.0;   // the empty time's uncertainty from the level's tolerance (see unresolved_time)
  double root_error_count = 0.0;  // the solution's error in the empty time, in units of rtol·T
};

int residual_fn(sunrealtype, N_Vector y, N_Vector yp, N_Vector r, void* data) {
  const auto& p = *static_cast<const Problem*>(data);
  const double h = NV_Ith_S(y, 0), q = NV_Ith_S(y, 1);
  NV_Ith_S(r, 0) = p.tank->residual(h, q);
  NV_Ith_S(r, 1) = p.tank->balance(h, q, p.inflows) - p.c * NV_Ith_S(yp, 0);
  return std::isfinite(NV_Ith_S(r, 0)) && std::isfinite(NV_Ith_S(r, 1)) ? 0 : 1;  // 1: recoverable, smaller step
}

int jacobian_fn(sunrealtype, sunrealtype cj, N_Vector y, N_Vector, N_Vector, SUNMatrix J, void* data, N_Vector,
                N_Vector, N_Vector) {
  const auto& p = *static_cast<const Problem*>(data);
  const auto d = p.tank->derivatives(NV_Ith_S(y, 0), NV_Ith_S(y, 1));
  const auto& row = p.tank->layout().row;
  SM_ELEMENT_D(J, 0, 0) = d[0];
  SM_ELEMENT_D(J, 0, 1) = d[1];
  SM_ELEMENT_D(J, 1, 0) = row[static_cast<std::size_t>(p.level)] - p.c * cj;
  SM_ELEMENT_D(J, 1, 1) = row[static_cast<std::size_t>(p.flow)];
  return std::isfinite(d[0]) && std::isfinite(d[1]) ? 0 : 1;
}

// Where the tank empties. Without inflow the level only touches zero (it
// falls as (sqrt(h0) - k·t)², a double root no sign test sees) while the flow
// falls linearly through zero onto equation 0's other branch: the flow is the
// root function. With a negative total inflow the level falls through zero
// with the slope inflow/S and the flow as a square root; the root function is
// the level's square root, negative when the level or the flow is. A net
// outflow below the flow's resolution (see uses_flow_root) counts as none;
// a positive inflow below it (see settles) too, but the tank settles where
// the flow has fallen to twice that inflow.
int flow_root_fn(sunrealtype, N_Vector y, N_Vector, sunrealtype* g, void* data) {
  const auto& p = *static_cast<const Problem*>(data);
  g[0] = NV_Ith_S(y, 1) - 2.0 * p.settle_flow;
  return 0;
}

int level_root_fn(sunrealtype, N_Vector y, N_Vector, sunrealtype* g, void*) {
  const double h = NV_Ith_S(y, 0), q = NV_Ith_S(y, 1);
  const double root = std::sqrt(std::fabs(h));
  g[0] = h >= 0.0 && q >= 0.0 ? root : -root;
  return 0;
}

// IDA's rows between its steps are interpolated, and its interpolating
// polynomial satisfies equation 0 only to its truncation error. The flow
// written is therefore one Newton step on equation 0 from the interpolated
// flow at the row's level: the interpolated flow is within the tolerance, so
// the step leaves an error of about its square.
double consistent_flow(const Tank& tank, double level, double flow) {
  if (!(flow != 0.0)) return flow;
  const double r = tank.residual(level, flow);
  const double d = tank.derivatives(level, flow)[1];
  const double next = flow - r / d;
  return std::isfinite(next) && (next > 0.0) == (flow > 0.0) ? next : flow;
}

struct IdaDeleter {
  void operator()(void* mem) const { IDAFree(&mem); }
};

// A setup call of IDA that fails is this tool's fault, not the user's.
void setup(int flag, const char* call) {
  if (flag != IDA_SUCCESS) {
    char* name = IDAGetReturnFlagName(flag);
    const std::string text = fmt::format("SUNDIALS: {} failed with {}", call, name ? name : "?");
    std::free(name);
    throw std::runtime_error(text);
  }
}

// What IDASolve's failure means to the user.
std::string failure_text(int flag, double t, double step, long max_steps, const std::string& detail) {
  std::string what;
  switch (flag) {
    case IDA_TOO_MUCH_WORK:
      what = fmt::format("more than {} steps between two rows", max_steps);
      break;
    case IDA_TOO_MUCH_ACC:
      what = "the tolerance asked for is below what doubles can give";
      break;
    case IDA_ERR_FAIL:
      what = "the error test failed repeatedly (the solution changes faster than the smallest step)";
      break;
    case IDA_CONV_FAIL:
    case IDA_NLS_FAIL:
      what = "Newton's iteration on the module's equations did not converge at the smallest step";
      break;
    case IDA_RES_FAIL:
    case IDA_REP_RES_ERR:
      what = "the module's residuals are not finite there";
      break;
    case IDA_LSETUP_FAIL:
    case IDA_LSOLVE_FAIL:
      what = "the iteration matrix from the module's derivatives is singular or not finite";
      break;
    case IDA_CONSTR_FAIL:
      what = "the level left its bounds";
      break;
    default: {
      char* name = IDAGetReturnFlagName(flag);
      what = name ? name : "IDA failed";
      std::free(name);
    }
  }
  return fmt::format("{} at t = {} (step {:.3g}){}", what, t, step, detail.empty() ? "" : " [" + detail + "]");
}

// How far from a row's time Stepper::at() takes a time for it: units in the
// last place, besides the rounding of the sum of the intervals before it,
// and at most this fraction of the interval.
constexpr double snap_ulps = 4.0;
constexpr double max_snap_fraction = 1e-6;
// A fraction of the output interval below which the last row's time counts
// as the stop time.
constexpr double last_row_slack = 1e-9;
// The integration of an empty tank that fills starts this fraction of its
// time scale after t0 (see empty_start).
constexpr double empty_start_fraction = 1e-12;
// IDA's first step is about this fraction of the time the level takes to
// cross its range; t0 plus it must still be another double.
constexpr double first_step_fraction = 1e-6;
// The absolute tolerances as fractions of the run's scales (see tolerances).
constexpr double level_tolerance_fraction = 1e-6;
constexpr double flow_tolerance_fraction = 1e-3;
// The corrector's convergence test, as a fraction of the error test; but
// never below corrector_ulps units in the last place, since equation 0's
// residual cannot be brought below the rounding of its terms (at rtol 1e-13,
// 1e-3 of the error test asks for half a unit, and no step converges).
// Tolerances of 3.6e-12 and more are unaffected.
constexpr double nonlinear_convergence = 1e-3;
constexpr double corrector_ulps = 16.0;
// Error test and corrector failures allowed in one step (see configure).
constexpr int max_step_failures = 40;
// How far IDA places a root: units in the last place of time and step, and
// times the solution's own error over the time to empty.
constexpr double root_ulps = 100.0;
constexpr double root_error_count = 10.0;
// With a net outflow, twenty: at rtol 1e-12 the empty time of a net outflow
// of 1e-2 of the flow's scale lay 10.3 times rtol·T off.
constexpr double outflow_root_error_count = 20.0;

// The options' checks that need no integration; returns the total inflow.
double check_options(const Tank& tank, const SimulationOptions& options) {
  const auto& layout = tank.layout();
  require_initial_level(options.level0);
  if (!(options.stepped && options.stop_time == HUGE_VAL)) require_stop_time(options.stop_time);
  if (options.stepped && options.output_interval == 0.0)
    throw ModelError("a stepped run needs an output interval: the times its rows are at");
  if (options.output_interval != 0.0) require_output_interval(options.output_interval);
  if (!std::isfinite(options.start_time) ||
      (options.start_time != 0.0 && std::fabs(options.start_time) > max_magnitude))
    throw ModelError(
        fmt::format("the start time must be finite and within ±{:g}, not {}", max_magnitude, options.start_time));
  double previous = options.start_time;
  for (const double t : options.output_times) {
    if (!(t > previous) || !(t <= options.start_time + options.stop_time))
      throw ModelError(
          fmt::format("the output times must increase from after the start time {} to at most the stop "
                      "time, and {} follows {}",
                      options.start_time, t, previous));
    previous = t;
  }
  const double rtol = options.relative_tolerance;
  if (!(rtol >= min_relative_tolerance && rtol <= max_relative_tolerance))
    throw ModelError(fmt::format("the relative tolerance must lie between {:g} and {:g}, not {}",
                                 min_relative_tolerance, max_relative_tolerance, rtol));
  require_inflow_count(layout, options.inflows.size());
  double inflow_total = 0.0;
  for (double q : options.inflows) {
    require_inflow(q);
    inflow_total += q;
  }
  return inflow_total;
}

// Equation 1's coefficient of dlevel/dt, -S, after the module's assertion.
double level_coefficient(const Tank& tank) {
  tank.require_assertion();
  const double c = tank.coefficient();
  if (!(c < 0.0) || !std::isfinite(c))
    throw ModelError(
        fmt::format("equation 1's coefficient of dlevel/dt is {}: the tank's area must be positive and "
                    "finite",
                    c));
  return c;
}

// The interval between rows, checked against the run.
double row_interval(const SimulationOptions& options) {
  const double t0 = options.start_time;
  const double stop = t0 + options.stop_time;
  const double dt = row_interval_of(options);
  if (!(stop > t0))
    throw ModelError(
        fmt::format("the stop time {} is lost against the start time {}: t0 + T == t0", options.stop_time, t0));
  if (!options.stepped && options.stop_time / dt > max_rows)
    throw ModelError(fmt::format("the stop time {} and output interval {} make {:.3g} rows, more than {:g}",
                                 options.stop_time, dt, options.stop_time / dt, max_rows));
  if (!(t0 + dt > t0))
    throw ModelError(fmt::format("the output interval {} is lost against the start time {}", dt, t0));
  return dt;
}

// 1/D of equation 0, level - flow²·(1/D) = 0: minus its residual at level 0
// and flow 1.
double inverse_discharge(const Tank& tank) {
  const double inverse_d = -tank.residual(0.0, 1.0);
  if (!(inverse_d > 0.0) || !std::isfinite(inverse_d))
    throw ModelError(
        fmt::format("equation 0's residual at level 0 and flow 1 is {}: not a tank's -1/(2·g·A²)", -inverse_d));
  return inverse_d;
}

// The flow that solves equation 0 at level `h`.
double consistent_start_flow(const Tank& tank, double h, const char* when) {
  if (h == 0.0) return 0.0;
  const auto start = solve_equation0(tank, Unknown::flow, h, scaled_start(tank, Unknown::flow, h));
  if (!start.converged) throw ModelError(fmt::format("no consistent flow at level {} {}: {}", h, when, start.message));
  return start.value;
}

// The run's scales. The level moves between h0 and the balance level of the
// inflow, as far as the inflow can fill the tank by the stop time; the flow
// follows the level.
void set_scales(const Tank& tank, const SimulationOptions& options, double inflow_total, double c, double hp0,
                SimulationResult& result) {
  const double h0 = options.level0;
  double h_scale = h0;
  if (inflow_total > 0.0) {
    const double balance_level = -tank.residual(0.0, inflow_total);
    const double fill = h0 + inflow_total * options.stop_time / -c;
    h_scale = std::fmax(h0, std::fmin(balance_level, fill));
  }
  if (!(h_scale > 0.0) || !std::isfinite(h_scale) || h_scale < min_magnitude || h_scale > max_magnitude)
    throw ModelError(
        fmt::format("the level over the run reaches {}, outside {:g} to {:g}", h_scale, min_magnitude, max_magnitude));
  const double q_scale = scaled_start(tank, Unknown::flow, h_scale);
  // The time the tank takes to move its level by the range, at the start's
  // rate: IDA's first step is a fraction of it and its times must stay
  // distinct doubles.
  if (hp0 != 0.0) {
    const double time_scale = h_scale / std::fabs(hp0);
    if (!(time_scale >= min_magnitude) ||
        !(options.start_time + time_scale * first_step_fraction != options.start_time))
      throw ModelError(
          fmt::format("the level changes by its range {} within {:.3g} s: the tank's area {} is too "
                      "small for these flows to integrate in double precision",
                      h_scale, time_scale, -c));
  }
  result.level_scale = h_scale;
  result.flow_scale = q_scale;
}

// IDA's iteration matrix holds the module's derivative with respect to the
// flow. Where the module's arithmetic underflows (its (2·g·A²)² for an
// opening of 1e-82 or a g of 1e-200) that derivative is nothing like the
// -2·flow/(2·g·A²) its residual implies, and IDA fails at its first step.
// A Newton iteration with a matrix off by a tenth gains a factor of ten a
// step, three steps for the corrector's test of 1e-3; the run is refused
// beyond that.
constexpr double derivative_tolerance = 0.1;

void require_flow_derivative(const Tank& tank, double inverse_d, const SimulationResult& result) {
  const double q = result.flow_scale;
  const double d = tank.derivatives(result.level_scale, q)[1];
  const double implied = -2.0 * q * inverse_d;
  if (!(std::fabs(d / implied - 1.0) <= derivative_tolerance))
    throw ModelError(
        fmt::format("equation 0's derivative with respect to the flow is {} at flow {}, where its residual "
                    "implies {} (-2·flow/(2·g·A²)): the module's arithmetic underflows for this opening "
                    "and g, which cannot be integrated in double precision",
                    d, q, implied));
}

// Where IDA starts: time, level, flow and their rates.
struct Start {
  double t, h, q, hp, qp;
};

// An empty tank that fills: the flow grows as sqrt(t), its slope is
// infinite at t0 and equation 0's derivative with respect to the flow is
// zero there, so no corrector converges at t0. The integration starts a
// moment eps later, from the start of the series solution
// level = r·eps - (2/3)·(sqrt(D)/|c|)·sqrt(r)·eps^1.5 with r = dlevel/dt at
// t0, which is exact to far below the tolerances for eps this small.
Start integration_start(const Tank& tank, const SimulationOptions& options, double c, double inverse_d, double q0,
                        double hp0, double h_scale) {
  const double t0 = options.start_time, h0 = options.level0;
  Start s{t0, h0, q0, hp0, 0.0};
  if (h0 == 0.0) {
    const double eps = empty_start_fraction * std::fmin(options.stop_time, h_scale / hp0);
    const double sqrt_d = 1.0 / std::sqrt(inverse_d);
    s.h = hp0 * eps - (2.0 / 3.0) * (sqrt_d / std::fabs(c)) * std::sqrt(hp0) * eps * std::sqrt(eps);
    if (!(s.h > 0.0)) s.h = hp0 * eps;
    s.q = consistent_start_flow(tank, s.h, "just after the start");
    s.t = t0 + eps;
    s.hp = tank.balance(s.h, s.q, options.inflows) / c;
  }
  const auto d0 = tank.derivatives(s.h, s.q);
  s.qp = d0[1] != 0.0 ? -d0[0] * s.hp / d0[1] : 0.0;
  return s;
}

// A positive inflow below the flow's absolute tolerance: to the run's
// tolerances the tank drains as without inflow, and where the flow has
// fallen to about the inflow it settles on its balance level q²/(2·g·A²),
// within a time 2·S·q/(2·g·A²) that for 1e-32 m³/s is far below the time's
// resolution. IDA cannot follow that turn (its steps shrink past the ulp of
// the time), so it integrates as without inflow until the flow is twice the
// inflow, and the rows after are the balance level and the inflow, which
// equation 0 and the balance hold exactly, within the tolerances of the
// true solution from then on.
bool settles(double inflow_total, const SimulationResult& result) {
  return inflow_total > 0.0 && inflow_total < result.flow_tolerance;
}

// Absolute tolerances per variable, from the run's scales. The flow to
// rtol of its value wherever the level is above 1e-6 of its range (where
// the flow is above 1e-3 of its scale), so that equation 0 holds to about
// 2·rtol relative there. The level to what that flow tolerance means
// through equation 0 at that point, dlevel = 2·q·dq/D = 2e-6·rtol·range:
// with a looser level the error test keeps failing where the tank is
// nearly empty (a near-empty steady level took 65,000 steps instead of
// 550), since a level error allowed there is a flow error not allowed.
void set_tolerances(const Tank& tank, double rtol, double inflow_total, SimulationResult& result) {
  result.level_tolerance = rtol * level_tolerance_fraction * result.level_scale;
  result.flow_tolerance = rtol * flow_tolerance_fraction * result.flow_scale;
  // Near a balance level far below the range the same holds there: the
  // level to rtol of the balance level.
  if (inflow_total > 0.0 && !settles(inflow_total, result))
    result.level_tolerance = std::fmin(result.level_tolerance, rtol * -tank.residual(0.0, inflow_total));
}

// Whether the flow is the root function of the empty tank: without inflow,
// and with a net outflow below rtol of the flow's scale. The level reaches
// its last, linear stretch only where the outflow through the opening has
// fallen below the net outflow, which the run's relative tolerance does not
// see: to it the tank drains as without inflow, the flow falling through
// zero, and the level's root function would find where the level's error
// crosses zero instead (150 times the stated precision for -1e-15 m³/s from
// a level of 1 m).
bool uses_flow_root(const SimulationOptions& options, double inflow_total, const SimulationResult& result) {
  return inflow_total == 0.0 || -inflow_total < options.relative_tolerance * result.flow_scale;
}

// With a net outflow, the time the tank takes to fall through its last
// level tolerance, where the solution says nothing of the level: at most
// S·tolerance/|q| (the net outflow q alone drains it) and
// 2·S·sqrt(tolerance·2·g·A²)/(2·g·A²) (the opening alone). At rtol 1e-12 and
// a net outflow of 1e-9 of the flow's scale the empty time lay 35 times the
// rest of its stated precision off (and 18 times at rtol 1e-13 for one of
// 1e-14 of it, with the flow as the root function). Without inflow the flow
// falls linearly through zero, where it is resolved: 0.
double unresolved_time(double inflow_total, double c, double inverse_d, const SimulationResult& result) {
  if (!(inflow_total < 0.0)) return 0.0;
  const double area = -c, tolerance = result.level_tolerance;
  return std::fmin(area * tolerance / -inflow_total, 2.0 * area * std::sqrt(tolerance * inverse_d));
}

// IDA with its vectors, set up for one run.
struct Integrator {
  detail::Context ctx = detail::make_context();
  detail::DenseSystem system{ctx.get(), 2};
  detail::Vector yp{N_VNew_Serial(2, ctx.get())}, atol{N_VNew_Serial(2, ctx.get())};
  detail::Vector constraints{N_VNew_Serial(2, ctx.get())};
  std::unique_ptr<void, IdaDeleter> mem{IDACreate(ctx.get())};
  std::string message;

  N_Vector y() const { return system.y.get(); }
};

void configure(Integrator& ida, const Start& start, const SimulationOptions& options, double inflow_total,
               const SimulationResult& result, Problem& problem) {
  void* mem = ida.mem.get();
  if (!mem || !ida.yp || !ida.atol) throw std::runtime_error("SUNDIALS: cannot create the IDA integrator");
  N_Vector y = ida.y();
  NV_Ith_S(y, 0) = start.h;
  NV_Ith_S(y, 1) = start.q;
  NV_Ith_S(ida.yp.get(), 0) = start.hp;
  NV_Ith_S(ida.yp.get(), 1) = start.qp;
  NV_Ith_S(ida.atol.get(), 0) = result.level_tolerance;
  NV_Ith_S(ida.atol.get(), 1) = result.flow_tolerance;

  const bool settling = settles(inflow_total, result);
  const bool can_empty = !(inflow_total > 0.0) || settling;
  setup(IDASetErrHandlerFn(mem, detail::keep_message, &ida.message), "IDASetErrHandlerFn");
  setup(IDAInit(mem, residual_fn, start.t, y, ida.yp.get()), "IDAInit");
  setup(IDASVtolerances(mem, options.relative_tolerance, ida.atol.get()), "IDASVtolerances");
  setup(IDASetUserData(mem, &problem), "IDASetUserData");
  setup(IDASetLinearSolver(mem, ida.system.solver.get(), ida.system.matrix.get()), "IDASetLinearSolver");
  setup(IDASetJacFn(mem, jacobian_fn), "IDASetJacFn");
  if (std::isfinite(options.stop_time))
    setup(IDASetStopTime(mem, options.start_time + options.stop_time), "IDASetStopTime");
  setup(IDASetMaxNumSteps(mem, options.max_steps_per_output), "IDASetMaxNumSteps");
  // Where a near-empty level settles on its balance level, the step must
  // shrink by ten decades within one step; IDA's default of 10 failures, a
  // quarter each at most, reaches six. Runs that never fail that often are
  // unchanged.
  setup(IDASetMaxErrTestFails(mem, max_step_failures), "IDASetMaxErrTestFails");
  setup(IDASetMaxConvFails(mem, max_step_failures), "IDASetMaxConvFails");
  // The corrector converged well below the error test (IDA's default stops
  // at a third of it): the flow follows the level through equation 0 with a
  // gain of D/(2·flow), so a level left unconverged within its tolerance is
  // a flow error the test refuses at every step size near the empty level.
  setup(IDASetNonlinConvCoef(mem, std::fmax(nonlinear_convergence,
                                            corrector_ulps * DBL_EPSILON / options.relative_tolerance)),
        "IDASetNonlinConvCoef");
  // The level stays at or above 0: below, equation 0 has no real flow and
  // the corrector cannot converge, so a step that would take it there is cut.
  // With a positive inflow the flow stays at or above 0 too: a step across
  // the branch point at level 0 would land on equation 0's other branch, a
  // negative outflow that fills the tank.
  if (!ida.constraints) throw std::runtime_error("SUNDIALS: cannot allocate a vector");
  NV_Ith_S(ida.constraints.get(), 0) = 1.0;
  NV_Ith_S(ida.constraints.get(), 1) = inflow_total > 0.0 && !settling ? 1.0 : 0.0;
  setup(IDASetConstraints(mem, ida.constraints.get()), "IDASetConstraints");
  if (can_empty) {
    if (settling) problem.settle_flow = inflow_total;
    setup(IDARootInit(mem, 1, settling || uses_flow_root(options, inflow_total, result) ? flow_root_fn : level_root_fn),
          "IDARootInit");
    int direction = -1;  // only a falling level empties the tank
    setup(IDASetRootDirection(mem, &direction), "IDASetRootDirection");
    setup(IDASetNoInactiveRootWarn(mem), "IDASetNoInactiveRootWarn");
  }
}

// The time of row i: t0 + i·DT, or the output time i when they are given;
// the stop time for the last row.
struct RowTime {
  double time;
  bool last;
};

RowTime row_time(const SimulationOptions& options, double dt, long i) {
  const double stop = options.start_time + options.stop_time;
  const auto& times = options.output_times;
  if (!times.empty()) {
    const auto k = static_cast<std::size_t>(i);
    const double t = k <= times.size() ? times[k - 1] : stop;
    return {t, !(t < stop)};
  }
  const double t = options.start_time + static_cast<double>(i) * dt;
  const bool last = !(t < stop - last_row_slack * dt);
  return {last ? stop : t, last};
}

void count_work(const Integrator& ida, SimulationResult& result) {
  void* mem = ida.mem.get();
  setup(IDAGetNumSteps(mem, &result.steps), "IDAGetNumSteps");
  setup(IDAGetNumResEvals(mem, &result.residual_evaluations), "IDAGetNumResEvals");
  setup(IDAGetNumJacEvals(mem, &result.jacobian_evaluations), "IDAGetNumJacEvals");
  setup(IDAGetNumNonlinSolvIters(mem, &result.nonlinear_iterations), "IDAGetNumNonlinSolvIters");
}

}  // namespace

const char* stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::stop_time:
      return "stop_time";
    case StopReason::empty:
      return "empty";
    case StopReason::failure:
      return "failure";
  }
  return "?";
}

// A run in progress: what the stepper keeps between its rows.
struct Stepper::State {
  enum class Phase { first, start, integrating, settling, done };

  const Tank& tank;
  SimulationOptions options;
  double inflow_total = 0.0, c = 0.0, inverse_d = 0.0, q0 = 0.0, hp0 = 0.0;
  bool empty_at_start = false;  // empty, and nothing flows in: the first row is the run
  SimulationResult result;
  Problem problem{};
  std::unique_ptr<Integrator> ida;
  Phase phase = Phase::first;
  long i = 1;                 // the row made next, counted from the first at t0
  double settle_level = 0.0;  // the balance level a settling tank stays on
  Sample row{};

  State(const Tank& t, SimulationOptions o) : tank(t), options(std::move(o)) {}

  const Sample* emit(const Sample& s) {
    if (result.rows == 0) result.first = s;
    result.last = s;
    ++result.rows;
    row = s;
    return &row;
  }

  void finish() {
    if (ida) count_work(*ida, result);
    phase = Phase::done;
  }

  // Consistent values just after the start, the tolerances, and IDA set up
  // with them.
  void begin() {
    const Start start = integration_start(tank, options, c, inverse_d, q0, hp0, result.level_scale);
    set_tolerances(tank, options.relative_tolerance, inflow_total, result);
    problem = Problem{&tank, options.inflows, c, tank.layout().level, tank.layout().flow};
    problem.unresolved_time = unresolved_time(inflow_total, c, inverse_d, result);
    problem.root_error_count = inflow_total < 0.0 ? outflow_root_error_count : root_error_count;
    ida = std::make_unique<Integrator>();
    configure(*ida, start, options, inflow_total, result, problem);
  }

  // The row at `tout` after the tank settled on its balance level: that
  // level and the inflow, to the stop time (`last`: tout is it).
  const Sample* settled(double tout, bool last) {
    const Sample* s = emit({tout, settle_level, problem.settle_flow});
    if (last) {
      result.reason = StopReason::stop_time;
      result.end_time = options.start_time + options.stop_time;
      finish();
    }
    return s;
  }

  // Row i after the tank settled.
  const Sample* settle() {
    const auto [tout, last] = row_time(options, result.output_interval, i);
    const Sample* s = settled(tout, last);
    ++i;
    return s;
  }

  // IDA on to row i; null where it failed.
  const Sample* integrate() {
    const auto [tout, last] = row_time(options, result.output_interval, i);
    const Sample* s = solve_to(tout, last);
    if (s) ++i;
    return s;
  }

  // The time at() takes `t` for: row i's time when t is within the rounding
  // of a sum of i intervals of it, the stop time when within a few units in
  // the last place of it (a run without end has none to snap to), else t;
  // `last` when that is the stop time. Never a time at or before the last
  // row's.
  RowTime snapped(double t) const {
    const double t0 = options.start_time, dt = result.output_interval;
    const double stop = t0 + options.stop_time;
    const double after = result.last.time;
    const double j = std::nearbyint((t - t0) / dt);
    if (j >= 1.0 && j <= max_rows) {
      const RowTime row = row_time(options, dt, static_cast<long>(j));
      const double slack = std::fmin((0.5 * j + snap_ulps) * DBL_EPSILON * std::fmax(std::fabs(t), std::fabs(row.time)),
                                     max_snap_fraction * dt);
      if (std::fabs(t - row.time) <= slack && row.time > after) return row;
    }
    if (std::isfinite(stop) && std::fabs(t - stop) <= snap_ulps * DBL_EPSILON * std::fabs(stop) && stop > after)
      return {stop, true};
    return {t, !(t < stop)};
  }

  // IDA on to `tout` (the stop time when `last`): the row there, the empty
  // row before it, or null where IDA failed.
  const Sample* solve_to(double tout, bool last) {
    void* mem = ida->mem.get();
    N_Vector y = ida->y();
    const double t0 = options.start_time, rtol = options.relative_tolerance;
    sunrealtype tret = t0;
    const int flag = IDASolve(mem, tout, &tret, y, ida->yp.get(), IDA_NORMAL);
    if (flag < 0) {
      double step = 0.0;
      IDAGetLastStep(mem, &step);
      result.reason = StopReason::failure;
      result.end_time = tret;
      result.message = failure_text(flag, tret, step, options.max_steps_per_output, ida->message);
      finish();
      return nullptr;
    }
    if (flag == IDA_ROOT_RETURN && problem.settle_flow > 0.0) {
      settle_level = -tank.residual(0.0, problem.settle_flow);
      result.settled_time = tret;
      result.note = fmt::format(
          "the inflow {} is below the flow's resolution {:.3g}: at t = {} the tank settled on its "
          "balance level {}, where it stays",
          problem.settle_flow, result.flow_tolerance, tret, settle_level);
      phase = Phase::settling;
      return settled(tout, last);
    }
    if (flag == IDA_ROOT_RETURN) {
      // The tank is empty at the root: level and flow are 0 there exactly;
      // IDA's values differ from 0 by the tolerances. IDA locates the root of
      // its solution to 100 units in the last place of the time and step;
      // that solution's own error moves the root by about rtol times the
      // time to empty (the flow's error over its slope), counted ten times
      // (twenty with a net outflow), and with a net outflow the time the
      // tank spends within its level tolerance of empty.
      double step = 0.0;
      IDAGetLastStep(mem, &step);
      result.root_precision = root_ulps * DBL_EPSILON * (std::fabs(tret) + std::fabs(step)) +
                              problem.root_error_count * rtol * (tret - t0) + problem.unresolved_time;
      const Sample* s = emit({tret, 0.0, 0.0});
      result.reason = StopReason::empty;
      result.end_time = tret;
      finish();
      return s;
    }
    // In normal mode IDA returns at tout exactly; the time written is
    // t0 + i·DT as computed here. Where the level touches zero (a tank
    // emptying without inflow) the solution may dip below it by its error;
    // such a level is written as 0, anything further below is a failure.
    double level = NV_Ith_S(y, 0);
    if (level < 0.0) {
      if (-level > rtol * result.level_scale) {
        result.reason = StopReason::failure;
        result.end_time = tout;
        result.message = fmt::format("the level fell to {} at t = {}, below 0 by more than the tolerance", level, tout);
        finish();
        return nullptr;
      }
      level = 0.0;
    }
    const Sample* s = emit({tout, level, consistent_flow(tank, level, NV_Ith_S(y, 1))});
    if (last) {
      result.reason = StopReason::stop_time;
      result.end_time = tret;
      finish();
    }
    return s;
  }
};

Stepper::Stepper(const Tank& tank, SimulationOptions options)
    : state_(std::make_unique<State>(tank, std::move(options))) {
  auto& s = *state_;
  s.inflow_total = check_options(tank, s.options);
  s.c = level_coefficient(tank);
  s.result.output_interval = row_interval(s.options);
  // Consistent initial values: the flow solves equation 0 at the level.
  const double h0 = s.options.level0;
  s.inverse_d = inverse_discharge(tank);
  s.q0 = consistent_start_flow(tank, h0, "at the start");
  s.hp0 = tank.balance(h0, s.q0, s.options.inflows) / s.c;
  if (!std::isfinite(s.hp0))
    throw ModelError(
        fmt::format("the level's rate of change at the start, {}, is not finite: the tank's area {} is "
                    "too small for these flows",
                    s.hp0, -s.c));
  if (h0 == 0.0 && !(s.hp0 > 0.0)) {  // empty, and nothing flows in
    s.empty_at_start = true;
    return;
  }
  set_scales(tank, s.options, s.inflow_total, s.c, s.hp0, s.result);
  require_flow_derivative(tank, s.inverse_d, s.result);
}

Stepper::~Stepper() = default;

const Sample* Stepper::next() {
  auto& s = *state_;
  switch (s.phase) {
    case State::Phase::first: {
      const Sample* first = s.emit({s.options.start_time, s.options.level0, s.q0});
      if (s.empty_at_start) {
        s.result.reason = StopReason::empty;
        s.result.end_time = s.options.start_time;
        s.phase = State::Phase::done;
      } else {
        s.phase = State::Phase::start;
      }
      return first;
    }
    case State::Phase::start:
      s.begin();
      s.phase = State::Phase::integrating;
      return s.integrate();
    case State::Phase::integrating:
      return s.integrate();
    case State::Phase::settling:
      return s.settle();
    case State::Phase::done:
      return nullptr;
  }
  return nullptr;
}

const Sample* Stepper::at(double t) {
  auto& s = *state_;
  if (!s.options.stepped) throw std::logic_error("Stepper::at() on a run that is not stepped");
  if (s.phase == State::Phase::first) next();  // the row at t0, not returned
  if (s.phase == State::Phase::done) return nullptr;
  if (!(t > s.result.last.time) || std::isnan(t))
    throw ModelError(fmt::format("the run is at t = {}: it cannot be stepped to t = {}", s.result.last.time, t));
  const RowTime row = s.snapped(t);
  if (row.time > s.options.start_time + s.options.stop_time)
    throw ModelError(
        fmt::format("t = {} is past the run's stop time {}", t, s.options.start_time + s.options.stop_time));
  if (s.phase == State::Phase::start) {
    s.begin();
    s.phase = State::Phase::integrating;
  }
  if (s.phase == State::Phase::settling) return s.settled(row.time, row.last);
  return s.solve_to(row.time, row.last);
}

double level_nominal(const Tank& tank, double level0, std::span<const double> inflows) {
  double net = 0.0;
  for (double q : inflows) net += q;
  double scale = level0;
  if (net > 0.0) scale = std::fmax(scale, -tank.residual(0.0, net));
  return scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
}

double settling_time(const Tank& tank, double level0, std::span<const double> inflows) {
  double net = 0.0;
  for (double q : inflows) net += q;
  const double inverse_d = -tank.residual(0.0, 1.0), area = std::fabs(tank.coefficient());
  const auto emptying = [&](double level) { return 2.0 * area * std::sqrt(level * inverse_d); };
  double time = 0.0;
  if (net > 0.0) {
    const double balance = -tank.residual(0.0, net);
    time = 5.0 * 2.0 * area * balance / net;
    if (level0 > balance) time += emptying(level0) - emptying(balance);
  } else {
    time = emptying(level0 > 0.0 ? level0 : level_nominal(tank, level0, inflows));
  }
  return time > 0.0 && std::isfinite(time) ? time : 0.0;
}

bool Stepper::done() const { return state_->phase == State::Phase::done; }

const SimulationResult& Stepper::result() const { return state_->result; }

SimulationResult simulate(const Tank& tank, const SimulationOptions& options, const RowSink& sink) {
  Stepper run(tank, options);
  while (const Sample* s = run.next()) sink(*s);
  return run.result();
}

SimulationResult simulate(const Tank& tank, const SimulationOptions& options) {
  std::vector<Sample> samples;
  auto result = simulate(tank, options, [&](const Sample& s) { samples.push_back(s); });
  result.samples = std::move(samples);
  return result;
}

}  // namespace vorsa::tank
