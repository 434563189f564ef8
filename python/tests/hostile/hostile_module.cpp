// A module that misbehaves in one way, chosen by HOSTILE_FAULT when it is
// built: the tests load each and expect a Python exception, not a dead
// interpreter.
//
//   1  kazFunction writes through a null pointer (SIGSEGV)
//   2  the builder never returns
//   3  the builder calls abort() (SIGABRT)
//   4  the setup writes through a null pointer while the callbacks are probed
//   5  the residual writes through a null pointer while it is probed
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qelvox.h"
#include "vemtra_util.h"

#ifndef HOSTILE_FAULT
#error "define HOSTILE_FAULT"
#endif

namespace {

const source_range range_table[1] = {{"Hostile.tank", 1, 1, 1, 9, 0}};

void crash() {
  volatile int* null = nullptr;
  *null = 1;
}

void residual(const void* input, void* out) {
  if (HOSTILE_FAULT == 5) crash();
  const auto& m = *static_cast<const method_input*>(input);
  const double r = m.variables[0] - m.parameters[0];
  std::memcpy(out, &r, 8);
}
void index_list(const void*, void* out) {
  const std::int32_t list[2] = {0, -1};
  std::memcpy(out, list, sizeof list);
}

void* setup(void* handle) {
  if (HOSTILE_FAULT == 4) crash();
  auto* block = static_cast<double*>(tox_calloc(1, 8));
  if (!block) return nullptr;
  if (const double* p = qel_eqn_get_parameter(handle, "a")) std::memcpy(block, p, 8);
  return block;
}
void cleanup(void* block) { tox_free(block); }

void* build(void* builder) {
  if (HOSTILE_FAULT == 2)
    for (volatile int spin = 0;; spin = spin + 1) {
    }
  if (HOSTILE_FAULT == 3) std::abort();
  void* group = qel_builder_add_group(builder);
  void* e = qel_eqn_group_add_equation(group);
  qel_eqn_add_range(e, range_table, 0);
  qel_eqn_set_method(e, 3, residual);
  qel_eqn_set_method(e, 11, index_list);
  qel_eqn_group_set_setup_cleanup_fcn(group, setup, cleanup);
  return group;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void kazFunction(void* record) {
  if (HOSTILE_FAULT == 1) crash();
  static_cast<entry_record*>(record)->builder = build;
}
