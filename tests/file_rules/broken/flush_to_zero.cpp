// Broken on purpose: the builder turns on flush-to-zero and
// denormals-are-zero in MXCSR, as the start-up code of a module built with
// -ffast-math does, and leaves them on for its host.
#include "component.h"
#include "qelvox.h"
#include "records.h"
#include "runtime.h"

extern "C" void* build_group_unwrapped(void* builder);

#define build_group build_group_unwrapped
#define kazFunction kazFunction_unwrapped
#include "entry.cpp"
#undef kazFunction
#undef build_group

extern "C" void* build_group(void* builder) {
  unsigned mxcsr = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr |= (1u << 15) | (1u << 6);  // flush-to-zero, denormals-are-zero
  asm volatile("ldmxcsr %0" ::"m"(mxcsr));
  return build_group_unwrapped(builder);
}

extern "C" __attribute__((visibility("default"))) void kazFunction(void* record) {
  static_cast<entry_record*>(record)->builder = build_group;
}
