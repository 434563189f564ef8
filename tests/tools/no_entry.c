/* A shared library that loads but is not a module: it has no kazFunction. */
int not_a_module(void) { return 0; }
