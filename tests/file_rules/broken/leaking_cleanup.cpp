// Broken on purpose: the real setup with a cleanup that never hands the block
// back to tox_free.
#define parameters_cleanup parameters_cleanup_unused
#include "parameters.cpp"
#undef parameters_cleanup

extern "C" void parameters_cleanup(void*) {}
