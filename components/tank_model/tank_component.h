// What every tank component supplies alike: its nine callbacks (defined in
// tank_callbacks.cpp against the module's layout) and its assertion's text.
// A tank's component_config.h takes these into namespace component.
#pragma once

#include "component.h"

// C names, so that they read as themselves in the module's symbol table;
// hidden like everything but kazFunction.
extern "C" {
qel_callback_fn eqn0_residual;
qel_callback_fn eqn0_derivatives;
qel_callback_fn eqn0_index_list;
qel_callback_fn eqn1_row;
qel_callback_fn eqn1_constant;
qel_callback_fn eqn1_index_list;
qel_callback_fn eqn2_row;
qel_callback_fn eqn2_index_list;
qel_callback_fn group_assert_check;
}

namespace tank_model {

inline constexpr component_callbacks callbacks = {
    .eqn0_residual = eqn0_residual,
    .eqn0_derivatives = eqn0_derivatives,
    .eqn0_index_list = eqn0_index_list,
    .eqn1_row = eqn1_row,
    .eqn1_constant = eqn1_constant,
    .eqn1_index_list = eqn1_index_list,
    .eqn2_row = eqn2_row,
    .eqn2_index_list = eqn2_index_list,
    .group_assert_check = group_assert_check,
};

// The assertion guards the divisor of equation 0.
inline constexpr char assertion_message[] = "Input must be non zero";
inline constexpr char assertion_identifier[] = "equation_language:matrix:NonZeroInputRequired";

}  // namespace tank_model
