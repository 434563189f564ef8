// Broken on purpose: when the host gives no group the builder returns a
// stand-in of its own instead of passing the null on.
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

static const unsigned char stand_in_group[8] = {};

extern "C" void* build_group(void* builder) {
  void* const group = build_group_unwrapped(builder);
  return group != nullptr ? group : const_cast<unsigned char*>(stand_in_group);
}

extern "C" __attribute__((visibility("default"))) void kazFunction(void* record) {
  static_cast<entry_record*>(record)->builder = build_group;
}
