// The builder's 38 calls, written once and run twice: by build_group against
// the host's operations, and at compile time against a recorder that holds
// them against the registration table of host_api/registration.h.
//
// `host` has one member per host operation, named as the operation without
// its qel_ prefix and taking the same arguments.
#pragma once

#include "component.h"
#include "component_config.h"
#include "records.h"
#include "runtime.h"
#include "slots.h"

namespace vorsa_runtime {

// A component callback as a constant of the code. Read from the descriptor
// at run time, an unoptimised build would emit the descriptor as relocated
// data; folded here, the builder holds the addresses themselves.
consteval qel_callback_fn* fixed(qel_callback_fn* callback) { return callback; }

// No result but the group's and the equations' handles is looked at, and
// those are passed on as received, null included. Nothing is kept.
template <typename Host>
[[gnu::always_inline]] constexpr void* register_group(Host& host, void* builder) {
  void* const group = host.builder_add_group(builder);
  host.eqn_group_set_zc_ranges(group, nullptr, 0, nullptr, 0);
  host.eqn_group_set_assert_info(group, assert_range_table, 1, assert_record_table, 1);

  void* const eqn0 = host.eqn_group_add_equation(group);
  host.eqn_add_range(eqn0, equation_range_table, 0);
  host.eqn_set_switched_linear(eqn0, 0);
  host.eqn_set_method(eqn0, QEL_METHOD_INDEX_LIST_1, empty_index_list);
  host.eqn_set_method(eqn0, QEL_METHOD_RESIDUAL, fixed(component::callbacks.eqn0_residual));
  host.eqn_set_method(eqn0, QEL_METHOD_NONLINEAR_FLAG, flag_true);
  host.eqn_set_method(eqn0, QEL_METHOD_DERIVATIVE_INDICES, fixed(component::callbacks.eqn0_index_list));
  host.eqn_set_method(eqn0, QEL_METHOD_DERIVATIVES, fixed(component::callbacks.eqn0_derivatives));
  host.eqn_set_method(eqn0, QEL_METHOD_INDEX_LIST_9, empty_index_list);
  host.eqn_set_method(eqn0, QEL_METHOD_VARIABLE_INDICES, fixed(component::callbacks.eqn0_index_list));

  void* const eqn1 = host.eqn_group_add_equation(group);
  host.eqn_add_range(eqn1, equation_range_table, 1);
  host.eqn_set_switched_linear(eqn1, 1);
  host.eqn_set_param_method(eqn1, QEL_PARAM_METHOD_ROW, fixed(component::callbacks.eqn1_row));
  host.eqn_set_method(eqn1, QEL_METHOD_CONSTANT, fixed(component::callbacks.eqn1_constant));
  host.eqn_set_method(eqn1, QEL_METHOD_INDEX_LIST_1, empty_index_list);
  host.eqn_set_method(eqn1, QEL_METHOD_LINEAR_FLAG, flag_false);
  host.eqn_set_method(eqn1, QEL_METHOD_DERIVATIVE_INDICES, empty_index_list);
  host.eqn_set_method(eqn1, QEL_METHOD_INDEX_LIST_9, empty_index_list);
  host.eqn_set_method(eqn1, QEL_METHOD_VARIABLE_INDICES, fixed(component::callbacks.eqn1_index_list));

  void* const eqn2 = host.eqn_group_add_equation(group);
  host.eqn_add_range(eqn2, equation_range_table, 2);
  host.eqn_set_switched_linear(eqn2, 1);
  host.eqn_set_param_method(eqn2, QEL_PARAM_METHOD_ROW, fixed(component::callbacks.eqn2_row));
  host.eqn_set_method(eqn2, QEL_METHOD_INDEX_LIST_1, empty_index_list);
  host.eqn_set_method(eqn2, QEL_METHOD_DERIVATIVE_INDICES, empty_index_list);
  host.eqn_set_method(eqn2, QEL_METHOD_INDEX_LIST_9, empty_index_list);
  host.eqn_set_method(eqn2, QEL_METHOD_VARIABLE_INDICES, fixed(component::callbacks.eqn2_index_list));

  host.eqn_group_set_method_size(group, QEL_GROUP_METHOD_ASSERT_CHECK, QEL_GROUP_METHOD_ASSERT_CHECK_SIZE);
  host.eqn_group_set_method(group, QEL_GROUP_METHOD_ASSERT_CHECK, fixed(component::callbacks.group_assert_check));
  host.eqn_group_set_method_size(group, QEL_GROUP_METHOD_MODE_FLAG, QEL_GROUP_METHOD_MODE_FLAG_SIZE);
  host.eqn_group_set_method(group, QEL_GROUP_METHOD_MODE_FLAG, group_mode_flag);
  host.eqn_group_set_method_size(group, QEL_GROUP_METHOD_INDEX_LIST, QEL_GROUP_METHOD_INDEX_LIST_SIZE);
  host.eqn_group_set_method(group, QEL_GROUP_METHOD_INDEX_LIST, empty_index_list);
  host.eqn_group_set_setup_cleanup_fcn(group, parameters_setup, parameters_cleanup);
  return group;
}

}  // namespace vorsa_runtime
