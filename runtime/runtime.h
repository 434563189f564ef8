// The runtime's own functions: the builder, the parameter block's setup and
// cleanup, and the four generic callbacks every component registers.
#pragma once

#include "module_abi.h"

extern "C" {
qel_builder_fn build_group;
qel_setup_fn parameters_setup;
qel_cleanup_fn parameters_cleanup;

qel_callback_fn flag_true;         // 1 byte: 1
qel_callback_fn flag_false;        // 1 byte: 0
qel_callback_fn empty_index_list;  // one int32: -1
qel_callback_fn group_mode_flag;   // one int32: 1 if integers[0] != 0, else 0
}
