// Broken on purpose: eqn1_constant folds where the module was loaded into
// its output (the low 32 bits of the result's significand are mixed with
// its own page number), as an uninitialised pointer read would. Within one
// load its bits never change; in another load they do, but for the one time
// in 2^28 that address randomisation puts both loads on the same pages.
#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  eqn1_constant_unwrapped(input, out);
  const auto here = reinterpret_cast<unsigned long>(&eqn1_constant_unwrapped);
  unsigned long bits;
  __builtin_memcpy(&bits, out, sizeof bits);
  bits ^= (here >> 12) & 0xffffffffUL;
  __builtin_memcpy(out, &bits, sizeof bits);
}
