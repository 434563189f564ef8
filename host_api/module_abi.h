// The records and function types that cross between the host and a module.
//
// Every layout here is fixed at byte level: the host reads and writes these
// records at the offsets asserted below. Modules, the stand-in host and its
// loader all use these names, so both ends of every call are checked by the
// compiler against the same types.
#ifndef VORSA_HOST_API_MODULE_ABI_H
#define VORSA_HOST_API_MODULE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every evaluation callback. `input` points to a method_input; `out` to a
// host-owned buffer at least as large as the callback writes (slots.h gives
// the size for each slot). The callback writes from out's first byte, never
// reads it, and returns nothing. Callbacks are reentrant: the host may call
// any of them on any thread at once, on distinct output buffers, while the
// block they read is alive.
typedef void qel_callback_fn(const void* input, void* out);

// The builder a module hands out through its entry_record. Takes the host's
// builder handle and returns the group handle that qel_builder_add_group gave.
typedef void* qel_builder_fn(void* builder);

// Parameter setup: takes the host's parameter handle, returns a new block
// (owned by the host from then on). Null when the host's allocator failed.
typedef void* qel_setup_fn(void* parameter_handle);

// Parameter cleanup: takes a block returned by the setup, exactly once, after
// its last use. Null (what a failed setup returned) is accepted.
typedef void qel_cleanup_fn(void* block);

// The module's one export, `kazFunction`. Writes the builder's address into
// entry_record.builder and nothing else.
typedef void qel_entry_fn(void* entry_record);

// Host-owned; its size and its other slots are the host's. The module writes
// the 8 bytes at offset 16 and reads nothing.
struct entry_record {
  void* slot0;
  void* slot1;
  qel_builder_fn* builder;  // offset 16, written by kazFunction
};

// Host-owned, first argument of every callback, valid for the call only.
// Modules read slots 0, 1 and 4 and write nothing; slots 2 and 3 are read by
// no module. Callbacks that read no input may be given any pointers there.
struct method_input {
  const double* variables;  // slot 0: one double per variable, in order
  const int32_t* integers;  // slot 1: only element 0 is read (mode flag)
  const void* slot2;
  const void* slot3;
  const double* parameters;  // slot 4: a block returned by the setup
};

// A place in the component's source text. Constant, read by the host.
struct source_range {
  const char* qualified_name;  // the same string in every range of a module
  int64_t begin_line;
  int64_t begin_column;
  int64_t end_line;
  int64_t end_column;
  int64_t reserved;  // 0 in every record
};

// The group's one assertion. Constant, read by the host. Words 0 to 5 are
// the host's to interpret; the module only passes the values it is given.
struct assert_record {
  const char* word0;  // an empty string
  int64_t word1;      // 1
  int64_t word2;      // 0
  const char* word3;  // an empty string (the same one as word0)
  const char* word4;  // an empty string (the same one as word0)
  int64_t word5;      // 0
  const char* message;
  const char* identifier;
};

#ifdef __cplusplus
}  // extern "C"
#define QEL_LAYOUT_ASSERT(condition) static_assert(condition, #condition)
#else
#define QEL_LAYOUT_ASSERT(condition) _Static_assert(condition, #condition)
#endif

QEL_LAYOUT_ASSERT(sizeof(void*) == 8);  // the records are laid out for 64-bit hosts
QEL_LAYOUT_ASSERT(offsetof(struct entry_record, builder) == 16);
QEL_LAYOUT_ASSERT(offsetof(struct method_input, variables) == 0);
QEL_LAYOUT_ASSERT(offsetof(struct method_input, integers) == 8);
QEL_LAYOUT_ASSERT(offsetof(struct method_input, parameters) == 32);
QEL_LAYOUT_ASSERT(sizeof(struct method_input) == 40);
QEL_LAYOUT_ASSERT(offsetof(struct source_range, qualified_name) == 0);
QEL_LAYOUT_ASSERT(offsetof(struct source_range, begin_line) == 8);
QEL_LAYOUT_ASSERT(offsetof(struct source_range, begin_column) == 16);
QEL_LAYOUT_ASSERT(offsetof(struct source_range, end_line) == 24);
QEL_LAYOUT_ASSERT(offsetof(struct source_range, end_column) == 32);
QEL_LAYOUT_ASSERT(offsetof(struct source_range, reserved) == 40);
QEL_LAYOUT_ASSERT(sizeof(struct source_range) == 48);
QEL_LAYOUT_ASSERT(offsetof(struct assert_record, word1) == 8);
QEL_LAYOUT_ASSERT(offsetof(struct assert_record, word5) == 40);
QEL_LAYOUT_ASSERT(offsetof(struct assert_record, message) == 48);
QEL_LAYOUT_ASSERT(offsetof(struct assert_record, identifier) == 56);
QEL_LAYOUT_ASSERT(sizeof(struct assert_record) == 64);

#undef QEL_LAYOUT_ASSERT

#endif /* VORSA_HOST_API_MODULE_ABI_H */
