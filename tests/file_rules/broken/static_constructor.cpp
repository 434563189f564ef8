// Broken on purpose: a static constructor of the module's own. It does
// nothing, but the loader runs it at dlopen, before the host asks for
// anything.
#include "tank_callbacks.cpp"

__attribute__((constructor)) static void announce_module() { asm volatile(""); }
