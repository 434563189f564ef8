// Broken on purpose: eqn1_constant folds where the module was loaded into
// its output (the low byte of the result is mixed with its own address), as
// an uninitialised pointer read would. Within one load its bits never change;
// in another load they do.
#define eqn1_constant eqn1_constant_unwrapped
#include "tank_callbacks.cpp"
#undef eqn1_constant

extern "C" void eqn1_constant(const void* input, void* out) {
  eqn1_constant_unwrapped(input, out);
  const auto here = reinterpret_cast<unsigned long>(&eqn1_constant_unwrapped);
  static_cast<unsigned char*>(out)[0] ^= static_cast<unsigned char>(here >> 12);
}
