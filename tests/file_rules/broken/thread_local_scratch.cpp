// Broken on purpose: eqn1_constant passes its value through a thread-local
// scratch variable (initial-exec, so that no __tls_get_addr is imported):
// each thread has its own, the output is the real one, the module has TLS.
#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

static thread_local double scratch __attribute__((tls_model("initial-exec")));

extern "C" void eqn1_constant(const void* input, void* out) {
  eqn1_constant_unwrapped(input, &scratch);
  asm volatile("" ::: "memory");  // keep the round trip through the variable
  write_double(out, 0, scratch);
}
