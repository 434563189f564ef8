// The module's one export and the registration of its equation group.
#include "component.h"
#include "qelvox.h"
#include "records.h"
#include "runtime.h"

extern "C" __attribute__((visibility("default"))) void kazFunction(void* record) {
  static_cast<entry_record*>(record)->builder = build_group;
}

// The 38 declaration calls, always all of them and always in this order. No
// result but the group's and the equations' handles is looked at, and those
// are passed on as received, null included. Nothing is kept: a second call
// declares a second, identical group.
extern "C" void* build_group(void* builder) {
  using vorsa_runtime::assert_range_table;
  using vorsa_runtime::assert_record_table;
  using vorsa_runtime::equation_range_table;

  void* const group = qel_builder_add_group(builder);
  qel_eqn_group_set_zc_ranges(group, nullptr, 0, nullptr, 0);
  qel_eqn_group_set_assert_info(group, assert_range_table, 1, assert_record_table, 1);

  void* const eqn0 = qel_eqn_group_add_equation(group);
  qel_eqn_add_range(eqn0, equation_range_table, 0);
  qel_eqn_set_switched_linear(eqn0, 0);
  qel_eqn_set_method(eqn0, 1, empty_index_list);
  qel_eqn_set_method(eqn0, 3, eqn0_residual);
  qel_eqn_set_method(eqn0, 4, flag_true);
  qel_eqn_set_method(eqn0, 7, eqn0_index_list);
  qel_eqn_set_method(eqn0, 8, eqn0_derivatives);
  qel_eqn_set_method(eqn0, 9, empty_index_list);
  qel_eqn_set_method(eqn0, 11, eqn0_index_list);

  void* const eqn1 = qel_eqn_group_add_equation(group);
  qel_eqn_add_range(eqn1, equation_range_table, 1);
  qel_eqn_set_switched_linear(eqn1, 1);
  qel_eqn_set_param_method(eqn1, 0, eqn1_row);
  qel_eqn_set_method(eqn1, 0, eqn1_constant);
  qel_eqn_set_method(eqn1, 1, empty_index_list);
  qel_eqn_set_method(eqn1, 6, flag_false);
  qel_eqn_set_method(eqn1, 7, empty_index_list);
  qel_eqn_set_method(eqn1, 9, empty_index_list);
  qel_eqn_set_method(eqn1, 11, eqn1_index_list);

  void* const eqn2 = qel_eqn_group_add_equation(group);
  qel_eqn_add_range(eqn2, equation_range_table, 2);
  qel_eqn_set_switched_linear(eqn2, 1);
  qel_eqn_set_param_method(eqn2, 0, eqn2_row);
  qel_eqn_set_method(eqn2, 1, empty_index_list);
  qel_eqn_set_method(eqn2, 7, empty_index_list);
  qel_eqn_set_method(eqn2, 9, empty_index_list);
  qel_eqn_set_method(eqn2, 11, eqn2_index_list);

  qel_eqn_group_set_method_size(group, 1, 1);
  qel_eqn_group_set_method(group, 1, group_assert_check);
  qel_eqn_group_set_method_size(group, 9, 1);
  qel_eqn_group_set_method(group, 9, group_mode_flag);
  qel_eqn_group_set_method_size(group, 15, 0);
  qel_eqn_group_set_method(group, 15, empty_index_list);
  qel_eqn_group_set_setup_cleanup_fcn(group, parameters_setup, parameters_cleanup);
  return group;
}
