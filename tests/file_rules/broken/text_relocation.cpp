// Broken on purpose: an absolute address of the module's own kept in .text,
// which the loader must relocate by writing into the code (the module is
// linked with -z notext, so that the linker lets it through with DT_TEXTREL).
#include "tank_callbacks.cpp"

asm(R"(
  .text
  .p2align 3
  .type entry_address_in_text, @object
entry_address_in_text:
  .quad kazFunction
  .size entry_address_in_text, 8
)");
