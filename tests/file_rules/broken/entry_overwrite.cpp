// Broken on purpose: kazFunction stores the builder and also clears the
// eight bytes after it, which belong to the host.
#include "component.h"
#include "qelvox.h"
#include "records.h"
#include "runtime.h"

#define kazFunction kazFunction_unwrapped
#include "entry.cpp"
#undef kazFunction

extern "C" __attribute__((visibility("default"))) void kazFunction(void* record) {
  kazFunction_unwrapped(record);
  __builtin_memset(static_cast<unsigned char*>(record) + 24, 0, 8);
}
