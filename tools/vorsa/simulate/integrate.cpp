#include "integrate.h"

#include <fmt/format.h>
#include <ida/ida.h>
#include <ida/ida_ls.h>

#include <cmath>
#include <cstdlib>

#include "newton.h"
#include "sundials_handles.h"

namespace vorsa::sim {

namespace {

struct Problem {
  const Tank* tank;
  std::vector<double> inflows;
  double c;
  int level, flow;  // the tank's variable indices, for the row's entries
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

// The level's square root with the sign of the flow: zero exactly where the
// tank is empty, and crossing zero there with a finite slope.
int root_fn(sunrealtype, N_Vector y, N_Vector, sunrealtype* g, void*) {
  g[0] = std::copysign(std::sqrt(std::fabs(NV_Ith_S(y, 0))), NV_Ith_S(y, 1));
  return 0;
}

struct IdaDeleter {
  void operator()(void* mem) const { IDAFree(&mem); }
};

void check_positive(double value, const char* what) {
  if (!(value > 0.0) || !std::isfinite(value))
    throw ModelError(fmt::format("the {} must be positive and finite, not {}", what, value));
}

}  // namespace

const char* stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::stop_time: return "stop_time";
    case StopReason::empty: return "empty";
    case StopReason::failure: return "failure";
  }
  return "?";
}

SimulationResult simulate(const Tank& tank, const SimulationOptions& options) {
  const auto& layout = tank.layout();
  if (!(options.level0 >= 0.0) || !std::isfinite(options.level0))
    throw ModelError(fmt::format("the initial level must be zero or positive and finite, not {}", options.level0));
  check_positive(options.stop_time, "stop time");
  if (options.output_interval != 0.0) check_positive(options.output_interval, "output interval");
  if (options.inflows.size() > layout.inflows.size())
    throw ModelError(fmt::format("{} inflows given, but {} has {}", options.inflows.size(),
                                 layout.component.empty() ? "the component" : layout.component, layout.inflows.size()));
  for (double q : options.inflows)
    if (!std::isfinite(q)) throw ModelError(fmt::format("an inflow must be finite, not {}", q));
  if (!(options.relative_tolerance > 0.0 && options.relative_tolerance < 1.0))
    throw ModelError(fmt::format("the relative tolerance must lie between 0 and 1, not {}", options.relative_tolerance));
  tank.require_assertion();
  const double c = tank.coefficient();
  if (c == 0.0 || !std::isfinite(c))
    throw ModelError(fmt::format("equation 1's coefficient of dlevel/dt is {}: the tank's area parameter is zero, "
                                 "missing or not finite",
                                 c));

  SimulationResult result;
  const double t0 = options.start_time;
  const double stop = t0 + options.stop_time;
  const double dt = options.output_interval != 0.0 ? options.output_interval : options.stop_time / 100.0;
  result.output_interval = dt;
  Problem problem{&tank, options.inflows, c, layout.level, layout.flow};

  // Consistent initial values. Equation 0 gives the level as flow²/D; its
  // residual at level 0 and flow 1 is -1/D, which gives Newton a guess on the
  // positive branch.
  const double h0 = options.level0;
  double q0 = 0.0;
  const double inverse_d = -tank.residual(0.0, 1.0);
  if (h0 > 0.0) {
    double guess = std::sqrt(h0 / inverse_d);
    if (!(guess > 0.0) || !std::isfinite(guess)) guess = 1.0;
    const auto start = solve_equation0(tank, Unknown::flow, h0, guess);
    if (!start.converged)
      throw ModelError(fmt::format("no consistent initial flow at level {}: {}", h0, start.message));
    q0 = start.value;
  }
  double hp0 = tank.balance(h0, q0, options.inflows) / c;
  result.samples.push_back({t0, h0, q0});
  if (h0 == 0.0 && !(hp0 > 0.0)) {  // empty, and nothing flows in
    result.reason = StopReason::empty;
    result.end_time = t0;
    return result;
  }

  // An empty tank that fills: the flow grows as sqrt(t), its slope is
  // infinite at t0 and equation 0's derivative with respect to the flow is
  // zero there, so no corrector converges at t0. The integration starts a
  // moment eps later, from the start of the series solution
  // level = r·eps - (2/3)·(sqrt(D)/|c|)·sqrt(r)·eps^1.5 with r = dlevel/dt at
  // t0, which is exact to far below the tolerances for eps this small.
  double t_start = t0;
  double h_start = h0, q_start = q0;
  if (h0 == 0.0) {
    const double eps = 1e-12 * options.stop_time;
    const double sqrt_d = std::sqrt(1.0 / inverse_d);
    h_start = hp0 * eps - (2.0 / 3.0) * (sqrt_d / std::fabs(c)) * std::sqrt(hp0) * eps * std::sqrt(eps);
    if (!(h_start > 0.0)) h_start = hp0 * eps;
    const auto start = solve_equation0(tank, Unknown::flow, h_start, std::sqrt(h_start * (1.0 / inverse_d)));
    if (!start.converged)
      throw ModelError(fmt::format("no consistent flow at level {} just after the start: {}", h_start, start.message));
    q_start = start.value;
    t_start = t0 + eps;
    hp0 = tank.balance(h_start, q_start, options.inflows) / c;
  }
  const auto d0 = tank.derivatives(h_start, q_start);
  const double qp0 = d0[1] != 0.0 ? -d0[0] * hp0 / d0[1] : 0.0;

  // Absolute tolerances from the problem's own scales: the initial level and
  // flow, and the level and flow at which the inflows would balance.
  double inflow_sum = 0.0;
  for (double q : options.inflows) inflow_sum += std::fabs(q);
  const double h_scale = std::fmax(h0, inflow_sum * inflow_sum * inverse_d);
  const double q_scale = std::fmax(std::fabs(q0), inflow_sum);
  const double rtol = options.relative_tolerance;

  auto ctx = detail::make_context();
  detail::DenseSystem system(ctx.get(), 2);
  detail::Vector yp(N_VNew_Serial(2, ctx.get())), atol(N_VNew_Serial(2, ctx.get()));
  std::unique_ptr<void, IdaDeleter> mem(IDACreate(ctx.get()));
  if (!mem || !yp || !atol) throw std::runtime_error("SUNDIALS: cannot create the IDA integrator");
  N_Vector y = system.y.get();
  NV_Ith_S(y, 0) = h_start;
  NV_Ith_S(y, 1) = q_start;
  NV_Ith_S(yp.get(), 0) = hp0;
  NV_Ith_S(yp.get(), 1) = qp0;
  NV_Ith_S(atol.get(), 0) = rtol * (h_scale > 0.0 && std::isfinite(h_scale) ? h_scale : 1.0);
  NV_Ith_S(atol.get(), 1) = rtol * (q_scale > 0.0 && std::isfinite(q_scale) ? q_scale : 1.0);

  std::string message;
  IDASetErrHandlerFn(mem.get(), detail::keep_message, &message);
  IDAInit(mem.get(), residual_fn, t_start, y, yp.get());
  IDASVtolerances(mem.get(), rtol, atol.get());
  IDASetUserData(mem.get(), &problem);
  IDASetLinearSolver(mem.get(), system.solver.get(), system.matrix.get());
  IDASetJacFn(mem.get(), jacobian_fn);
  IDASetStopTime(mem.get(), stop);
  IDASetMaxNumSteps(mem.get(), options.max_steps_per_output);
  IDARootInit(mem.get(), 1, root_fn);
  int direction = -1;  // only a falling level empties the tank
  IDASetRootDirection(mem.get(), &direction);
  IDASetNoInactiveRootWarn(mem.get());

  for (long i = 1;; ++i) {
    double tout = t0 + static_cast<double>(i) * dt;
    const bool last = !(tout < stop - 1e-9 * dt);
    if (last) tout = stop;
    sunrealtype tret = t0;
    const int flag = IDASolve(mem.get(), tout, &tret, y, yp.get(), IDA_NORMAL);
    if (flag < 0) {
      result.reason = StopReason::failure;
      result.end_time = tret;
      char* name = IDAGetReturnFlagName(flag);
      result.message = fmt::format("{} at t = {}{}", name ? name : "IDA failed", tret,
                                   message.empty() ? "" : " (" + message + ")");
      std::free(name);
      break;
    }
    // In normal mode IDA returns at tout exactly; the time written is t0 + i·DT
    // as computed here, or the root's time.
    result.samples.push_back({flag == IDA_ROOT_RETURN ? tret : tout, NV_Ith_S(y, 0), NV_Ith_S(y, 1)});
    if (flag == IDA_ROOT_RETURN) {
      result.reason = StopReason::empty;
      result.end_time = tret;
      break;
    }
    if (last) {
      result.reason = StopReason::stop_time;
      result.end_time = tret;
      break;
    }
  }

  IDAGetNumSteps(mem.get(), &result.steps);
  IDAGetNumResEvals(mem.get(), &result.residual_evaluations);
  IDAGetNumJacEvals(mem.get(), &result.jacobian_evaluations);
  IDAGetNumNonlinSolvIters(mem.get(), &result.nonlinear_iterations);
  return result;
}

}  // namespace vorsa::sim
