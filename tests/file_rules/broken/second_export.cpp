// Broken on purpose: a second exported function beside kazFunction.
#include "module_abi.h"

extern "C" __attribute__((visibility("default"))) void kazVersion(void* record) { (void)record; }
