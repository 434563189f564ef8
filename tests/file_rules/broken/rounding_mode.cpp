// Broken on purpose: eqn1_constant writes the real output, then leaves
// MXCSR rounding upward for whatever its host computes next.
#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  eqn1_constant_unwrapped(input, out);
  unsigned mxcsr = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~(3u << 13)) | (2u << 13);  // round toward +infinity
  asm volatile("ldmxcsr %0" ::"m"(mxcsr));
}
