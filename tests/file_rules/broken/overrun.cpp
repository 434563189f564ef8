// Broken on purpose: eqn2_row writes one byte past its row.
#define eqn2_row eqn2_row_unwrapped
#include "tank_callbacks.cpp"
#undef eqn2_row

extern "C" void eqn2_row(const void* input, void* out) {
  eqn2_row_unwrapped(input, out);
  static_cast<unsigned char*>(out)[sizeof(tank_model::coefficient_row)] = 0;
}
