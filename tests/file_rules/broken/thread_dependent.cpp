// Broken on purpose: eqn1_constant folds the thread it runs on into its
// output (the low byte of the result is mixed with the thread pointer), as
// state kept per thread would. On one thread its bits never change; on
// another they do.
#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  eqn1_constant_unwrapped(input, out);
  const auto thread = reinterpret_cast<unsigned long>(__builtin_thread_pointer());
  static_cast<unsigned char*>(out)[0] ^= static_cast<unsigned char>(thread >> 12);
}
