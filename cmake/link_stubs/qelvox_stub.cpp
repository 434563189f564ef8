// Link-time stand-in for libqelvox.so: the operations' names, nothing more.
#include "qelvox.h"

extern "C" {

void* qel_builder_add_group(void*) { return nullptr; }
void qel_eqn_group_set_zc_ranges(void*, const void*, size_t, const void*, size_t) {}
void qel_eqn_group_set_assert_info(void*, const struct source_range*, size_t, const struct assert_record*, size_t) {}
void* qel_eqn_group_add_equation(void*) { return nullptr; }
void qel_eqn_add_range(void*, const struct source_range*, int) {}
void qel_eqn_set_switched_linear(void*, int) {}
void qel_eqn_set_method(void*, int, qel_callback_fn*) {}
void qel_eqn_set_param_method(void*, int, qel_callback_fn*) {}
void qel_eqn_group_set_method_size(void*, int, int) {}
void qel_eqn_group_set_method(void*, int, qel_callback_fn*) {}
void qel_eqn_group_set_setup_cleanup_fcn(void*, qel_setup_fn*, qel_cleanup_fn*) {}
const double* qel_eqn_get_parameter(void*, const char*) { return nullptr; }

}  // extern "C"
