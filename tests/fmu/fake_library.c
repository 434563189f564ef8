/* A library an importer may have of its own under a name the FMU's
 * libraries have too (libqelvox.so, libsundials_ida.so.6): every function
 * of the names it defines ends the process, so an FMU that binds one of them
 * is seen to. */
#include <stdio.h>
#include <stdlib.h>

#define VORSA_FAKE(name)                                        \
  void name(void) {                                             \
    fputs("the importer's own " #name " was called\n", stdout); \
    fflush(stdout);                                             \
    abort();                                                    \
  }

#ifdef VORSA_FAKE_QELVOX
VORSA_FAKE(qel_builder_add_group)
VORSA_FAKE(qel_eqn_add_range)
VORSA_FAKE(qel_eqn_get_parameter)
VORSA_FAKE(qel_eqn_group_add_equation)
VORSA_FAKE(qel_eqn_group_set_assert_info)
VORSA_FAKE(qel_eqn_group_set_method)
VORSA_FAKE(qel_eqn_group_set_method_size)
VORSA_FAKE(qel_eqn_group_set_setup_cleanup_fcn)
VORSA_FAKE(qel_eqn_group_set_zc_ranges)
VORSA_FAKE(qel_eqn_set_method)
VORSA_FAKE(qel_eqn_set_param_method)
VORSA_FAKE(qel_eqn_set_switched_linear)
#else
VORSA_FAKE(IDACreate)
VORSA_FAKE(IDAInit)
VORSA_FAKE(IDAReInit)
VORSA_FAKE(IDASStolerances)
VORSA_FAKE(IDASetUserData)
VORSA_FAKE(IDASetLinearSolver)
VORSA_FAKE(IDASolve)
VORSA_FAKE(IDAFree)
VORSA_FAKE(N_VNew_Serial)
VORSA_FAKE(SUNContext_Create)
VORSA_FAKE(SUNDenseMatrix)
VORSA_FAKE(SUNLinSol_Dense)
#endif
