// What a component supplies to the runtime, and the types it describes
// itself with. The runtime names no component and none of its functions: it
// walks these constants.
//
// A component folder holds a `component_config.h` that defines, in namespace
// `component`, constant data only:
//   qualified_name        the component's qualified name, e.g. "Vorsa.dolvy"
//   parameter_names       the names asked of the host, in block order
//   ranges                a `component_ranges`: where the assertion and the
//                         three equations stand in the component's source text
//   callbacks             a `component_callbacks`: the nine functions the
//                         builder registers besides the runtime's own
//   assertion_message     the assertion's message and message identifier,
//   assertion_identifier  as char arrays
// The runtime turns that into the entry point, the registration sequence, the
// records and the parameter block; adding a component adds no runtime code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "module_abi.h"

struct text_span {
  int64_t begin_line;
  int64_t begin_column;
  int64_t end_line;
  int64_t end_column;
};

struct component_ranges {
  text_span assertion;
  text_span equation[3];
};

// The component's callbacks, by the place the registration table gives each
// (host_api/registration.h; slots.h says what each writes).
struct component_callbacks {
  qel_callback_fn* eqn0_residual;       // one double
  qel_callback_fn* eqn0_derivatives;    // one double per entry of eqn0_index_list
  qel_callback_fn* eqn0_index_list;     // index list ended by -1
  qel_callback_fn* eqn1_row;            // one double per variable
  qel_callback_fn* eqn1_constant;       // one double
  qel_callback_fn* eqn1_index_list;     // index list ended by -1
  qel_callback_fn* eqn2_row;            // one double per variable
  qel_callback_fn* eqn2_index_list;     // index list ended by -1
  qel_callback_fn* group_assert_check;  // one int32, 1 or 0
};
