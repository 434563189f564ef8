// Broken on purpose: the real builder with the size declaration of group
// method slot 15 left out, 37 calls instead of 38.
#include "qelvox.h"

static void set_method_size_but_slot_15(void* group, int slot, int size) {
  if (slot != 15) qel_eqn_group_set_method_size(group, slot, size);
}

#define qel_eqn_group_set_method_size set_method_size_but_slot_15
#include "entry.cpp"
