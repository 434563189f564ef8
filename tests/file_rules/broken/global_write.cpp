// Broken on purpose: eqn1_constant counts its calls in a global. The output
// is the real one; only the write is wrong.
#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

int evaluation_count = 0;

extern "C" void eqn1_constant(const void* input, void* out) {
  ++evaluation_count;
  eqn1_constant_unwrapped(input, out);
}
