// How the families of checks add themselves to all_checks(), in run order.
#pragma once

#include <vector>

#include "checks.h"

namespace vorsa::check {

void add_elf_checks(std::vector<Check>& out);
void add_protocol_checks(std::vector<Check>& out);
void add_memory_checks(std::vector<Check>& out);
void add_fp_checks(std::vector<Check>& out);         // the floating-point control state
void add_behaviour_checks(std::vector<Check>& out);  // globals, outputs, inputs, reentrancy, determinism

}  // namespace vorsa::check
