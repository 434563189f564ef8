#include "newton.h"

#include <kinsol/kinsol.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sundials_handles.h"

namespace vorsa::sim {

namespace {

struct Problem {
  const Tank* tank;
  Unknown unknown;
  double known;
  std::vector<NewtonStep>* trace;

  double level(double u) const { return unknown == Unknown::level ? u : known; }
  double flow(double u) const { return unknown == Unknown::flow ? u : known; }
};

int residual_fn(N_Vector u, N_Vector f, void* data) {
  const auto& p = *static_cast<const Problem*>(data);
  const double x = NV_Ith_S(u, 0);
  const double r = p.tank->residual(p.level(x), p.flow(x));
  p.trace->push_back({static_cast<int>(p.trace->size()), x, r});
  NV_Ith_S(f, 0) = r;
  return std::isfinite(r) ? 0 : -1;
}

int jacobian_fn(N_Vector u, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector) {
  const auto& p = *static_cast<const Problem*>(data);
  const double x = NV_Ith_S(u, 0);
  const auto d = p.tank->derivatives(p.level(x), p.flow(x));
  const double dx = p.unknown == Unknown::level ? d[0] : d[1];
  SM_ELEMENT_D(J, 0, 0) = dx;
  return std::isfinite(dx) ? 0 : -1;
}

struct KinsolDeleter {
  void operator()(void* mem) const { KINFree(&mem); }
};

}  // namespace

NewtonResult solve_equation0(const Tank& tank, Unknown unknown, double known, double guess,
                             const NewtonOptions& options) {
  tank.require_assertion();
  NewtonResult result;
  Problem problem{&tank, unknown, known, &result.trace};

  auto ctx = detail::make_context();
  detail::DenseSystem system(ctx.get(), 1);
  detail::Vector uscale(N_VNew_Serial(1, ctx.get())), fscale(N_VNew_Serial(1, ctx.get()));
  std::unique_ptr<void, KinsolDeleter> mem(KINCreate(ctx.get()));
  if (!mem || !uscale || !fscale) throw std::runtime_error("SUNDIALS: cannot create the KINSOL solver");

  // Equation 0 is level - flow²/D. The residual is measured against the size
  // of its terms: the given level, or the given flow's level flow²/D.
  double scale = unknown == Unknown::flow ? std::fabs(known) : std::fabs(tank.residual(0.0, known));
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  N_VConst(1.0, uscale.get());
  N_VConst(1.0 / scale, fscale.get());
  NV_Ith_S(system.y.get(), 0) = guess;

  std::string message;
  KINSetErrHandlerFn(mem.get(), detail::keep_message, &message);
  KINInit(mem.get(), residual_fn, system.y.get());
  KINSetUserData(mem.get(), &problem);
  KINSetLinearSolver(mem.get(), system.solver.get(), system.matrix.get());
  KINSetJacFn(mem.get(), jacobian_fn);
  KINSetMaxSetupCalls(mem.get(), 1);  // a fresh Jacobian at every iterate: plain Newton
  KINSetNumMaxIters(mem.get(), options.max_iterations);
  KINSetMaxNewtonStep(mem.get(), std::numeric_limits<double>::max());  // full Newton steps
  KINSetFuncNormTol(mem.get(), 4 * DBL_EPSILON);
  KINSetScaledStepTol(mem.get(), DBL_EPSILON * std::fmax(1.0, std::fabs(guess)));

  const int flag = KINSol(mem.get(), system.y.get(), KIN_NONE, uscale.get(), fscale.get());
  KINGetNumNonlinSolvIters(mem.get(), &result.iterations);
  result.value = NV_Ith_S(system.y.get(), 0);
  result.residual = tank.residual(problem.level(result.value), problem.flow(result.value));
  result.converged = flag >= 0 && std::isfinite(result.value);
  switch (flag) {
    case KIN_SUCCESS: result.message = "the scaled residual is within rounding of zero"; break;
    case KIN_INITIAL_GUESS_OK: result.message = "the initial guess already solves the equation"; break;
    case KIN_STEP_LT_STPTOL: result.message = "the Newton step fell below rounding"; break;
    case KIN_LSETUP_FAIL:
    case KIN_LINSOLV_NO_RECOVERY:
      result.message = "the derivative with respect to the unknown is zero or not finite";
      break;
    case KIN_MAXITER_REACHED: result.message = "no convergence within the iteration limit"; break;
    default: {
      char* name = KINGetReturnFlagName(flag);
      result.message = name ? name : "KINSOL failed";
      std::free(name);
      if (!message.empty()) result.message += " (" + message + ")";
    }
  }
  return result;
}

}  // namespace vorsa::sim
