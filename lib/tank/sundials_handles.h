// Owning handles for the SUNDIALS objects the solvers use, and the error
// text SUNDIALS reports through its handlers.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vorsa::tank::detail {

struct ContextDeleter {
  void operator()(SUNContext ctx) const { SUNContext_Free(&ctx); }
};
struct VectorDeleter {
  void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct MatrixDeleter {
  void operator()(SUNMatrix m) const { SUNMatDestroy(m); }
};
struct SolverDeleter {
  void operator()(SUNLinearSolver s) const { SUNLinSolFree(s); }
};

using Context = std::unique_ptr<std::remove_pointer_t<SUNContext>, ContextDeleter>;
using Vector = std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorDeleter>;
using Matrix = std::unique_ptr<std::remove_pointer_t<SUNMatrix>, MatrixDeleter>;
using LinearSolver = std::unique_ptr<std::remove_pointer_t<SUNLinearSolver>, SolverDeleter>;

inline Context make_context() {
  SUNContext ctx = nullptr;
  if (SUNContext_Create(nullptr, &ctx) != 0) throw std::runtime_error("SUNDIALS: cannot create a context");
  return Context(ctx);
}

// A dense n×n system: the serial vector template, its matrix and the dense
// direct solver.
struct DenseSystem {
  Vector y;
  Matrix matrix;
  LinearSolver solver;
  DenseSystem(SUNContext ctx, sunindextype n)
      : y(N_VNew_Serial(n, ctx)),
        matrix(SUNDenseMatrix(n, n, ctx)),
        solver(SUNLinSol_Dense(y.get(), matrix.get(), ctx)) {
    if (!y || !matrix || !solver) throw std::runtime_error("SUNDIALS: cannot allocate a dense system");
  }
};

// The last message SUNDIALS reported, instead of printing it to stderr.
inline void keep_message(int, const char* module, const char* function, char* msg, void* user) {
  auto* text = static_cast<std::string*>(user);
  *text = std::string(module ? module : "") + " " + (function ? function : "") + ": " + (msg ? msg : "");
}

}  // namespace vorsa::tank::detail
