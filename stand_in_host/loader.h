// Loading a module as the host does, and the declaration it makes.
//
// Module::open dlopens a file with RTLD_NOW | RTLD_LOCAL and finds
// kazFunction. declare() runs the entry point and the builder against the
// recording host and turns the recorded calls into a Declaration, so that no
// other code reads the record again. An Instance owns one parameter block and
// calls callbacks with a method_input it lays out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fp_control.h"
#include "host.h"
#include "module_abi.h"

namespace vorsa::host {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SlotBinding {
  int slot;
  qel_callback_fn* callback;
};

struct EquationDecl {
  void* handle = nullptr;
  const source_range* range_table = nullptr;  // as passed to qel_eqn_add_range
  int range_index = -1;
  std::optional<int> linearity;      // qel_eqn_set_switched_linear's flag
  std::vector<SlotBinding> methods;  // qel_eqn_set_method, in call order
  std::vector<SlotBinding> param_methods;

  const source_range* range() const { return range_table ? range_table + range_index : nullptr; }
  qel_callback_fn* method(int slot) const;  // null when nothing is registered
  qel_callback_fn* param_method(int slot) const;
};

struct GroupSlot {
  int slot;
  std::optional<int> size;  // from qel_eqn_group_set_method_size
  qel_callback_fn* callback = nullptr;
};

struct ZeroCrossingLists {
  const void* list0 = nullptr;
  std::size_t count0 = 0;
  const void* list1 = nullptr;
  std::size_t count1 = 0;
};

struct Declaration {
  void* builder_handle = nullptr;
  void* group = nullptr;     // what qel_builder_add_group returned
  void* returned = nullptr;  // what the builder returned
  std::vector<EquationDecl> equations;
  std::vector<GroupSlot> group_slots;
  std::span<const source_range> assert_ranges;
  std::span<const assert_record> assert_records;
  std::optional<ZeroCrossingLists> zero_crossings;
  qel_setup_fn* setup = nullptr;
  qel_cleanup_fn* cleanup = nullptr;
  std::vector<Call> calls;  // the builder's calls, as recorded

  const GroupSlot* group_slot(int slot) const;
  // The callback registered at a place: equation `equation`'s method slot
  // (its param method slot when `param`), or with equation -1 the group
  // method slot. Null when nothing is registered there.
  qel_callback_fn* callback_at(int equation, int slot, bool param = false) const;
};

// What the loader is running of the module's code. A hook set with
// set_phase_hook() hears of every change (a contained run keeps it where its
// parent can read it after a crash); `tool` means no module code is running.
enum class Phase : int { tool = 0, loading, entry, builder, setup, callback, cleanup };
using PhaseHook = void (*)(Phase);
void set_phase_hook(PhaseHook hook);  // null: no hook

// Reports `phase` to the hook for the lifetime of the object, then the phase
// that was current before it (`tool` outside any other InPhase); and keeps
// the floating-point control state (fp_control.h): whatever the module's
// code set, the state the object found is back when it ends.
// The loader and Instance use it around every call into the module; code
// that calls a module's function pointers itself does the same, with an
// FpControlKept around each call where one InPhase spans several.
class InPhase {
 public:
  explicit InPhase(Phase phase);
  ~InPhase();
  InPhase(const InPhase&) = delete;
  InPhase& operator=(const InPhase&) = delete;

 private:
  FpControlKept fp_control_;
  Phase outer_;
};

// Limits on what a module may declare. Beyond them parse_declaration() (or,
// for variable indices, whoever reads an index list) refuses the declaration
// with LoadError instead of allocating or reading whatever a broken or
// hostile module names. A tank component declares 3 equations, 1 assertion
// and about 12 variables.
inline constexpr std::size_t max_declared_equations = 10'000;
inline constexpr std::size_t max_declared_assertions = 10'000;               // assertion ranges and records
inline constexpr std::size_t max_declared_variables = std::size_t{1} << 20;  // indices 0 to 2^20 - 1
inline constexpr std::size_t max_builder_calls = 1'000'000;
// Bytes the loader's entry record has past its three slots: a module is
// given only the 24 the contract names, but one that writes further must not
// reach the loader's own memory.
inline constexpr std::size_t entry_record_room = 256;

// The entry record as kazFunction left it: the three slots the contract
// names and the room past them, every byte of which started as the same
// fill. The one place the host probes the record; the checks and compare
// read what the entry point wrote from here.
struct EntryRecord {
  static constexpr std::size_t size = sizeof(entry_record) + entry_record_room;
  static constexpr std::size_t builder_begin = offsetof(entry_record, builder);
  static constexpr std::size_t builder_end = builder_begin + sizeof(qel_builder_fn*);
  unsigned char fill = 0;
  alignas(16) std::array<unsigned char, size> bytes{};

  qel_builder_fn* builder() const;
  // The offsets outside the builder's slot that no longer hold the fill.
  std::vector<std::size_t> written_outside_builder() const;
};

// Throws LoadError unless `index` names a variable within the limit.
void require_variable_index(std::int64_t index, std::string_view where);

// Builds a Declaration from the calls a builder made. Calls that name an
// equation handle go to the most recently added equation with that handle,
// which keeps the order right when the host hands out equal (or null) handles.
Declaration parse_declaration(std::vector<Call> calls, void* builder_handle, void* returned);

class Module {
 public:
  // Throws LoadError with a message that says what is wrong: the file is
  // missing, unreadable, a symlink loop, not a regular file, not an ELF64
  // x86-64 shared object, cut short (its program headers or a segment past
  // its end: "cut short at byte N"), does not load, or has no kazFunction.
  // The file is checked before dlopen maps it.
  static Module open(const std::filesystem::path& path);

  Module(Module&& other) noexcept;
  Module& operator=(Module&&) = delete;
  Module(const Module&) = delete;
  ~Module();

  const std::filesystem::path& path() const { return path_; }
  qel_entry_fn* entry() const { return entry_; }
  std::uintptr_t base() const { return base_; }  // load address of the file

  // Calls kazFunction, in the entry phase, with a fresh entry_record and
  // returns the builder it stored. Null if it stored none.
  qel_builder_fn* builder() const;

  // Calls kazFunction, in the entry phase, on a record whose every byte is
  // `fill`, and returns the record as it left it.
  EntryRecord run_entry(unsigned char fill = 0) const;

  // Runs the entry point and the builder against the recording host (the
  // record is cleared first) and returns the declaration.
  Declaration declare(void* builder_handle = default_builder_handle()) const;

  // The handle the builder is given unless the caller names another: a
  // pattern easy to spot in a record, never dereferenced by the host.
  static void* default_builder_handle() { return reinterpret_cast<void*>(0xb0b0b0b0); }

 private:
  Module(std::filesystem::path path, void* dl, qel_entry_fn* entry, std::uintptr_t base);
  std::filesystem::path path_;
  void* dl_ = nullptr;
  qel_entry_fn* entry_ = nullptr;
  std::uintptr_t base_ = 0;
};

// The method_input the host hands a callback: the variables at slot 0, the
// integer vector at slot 1 (a one-element zero vector when `integers` is
// empty), the block at slot 4. Slots 2 and 3 are null. The spans must outlive
// every call made with it.
method_input lay_out_input(std::span<const double> variables, std::span<const std::int32_t> integers,
                           const double* block);

// One parameter block: made by the declaration's setup when constructed,
// released by its cleanup exactly once when destroyed.
class Instance {
 public:
  Instance(const Declaration& declaration, const ParameterSet& parameters);
  Instance(const Declaration& declaration, void* parameter_handle);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  const double* block() const { return block_; }

  // Calls `callback` with a method_input holding `variables`, `integers` and
  // this block. `integers` may be empty: a one-element zero vector is passed.
  void call(qel_callback_fn* callback, std::span<const double> variables, std::span<const std::int32_t> integers,
            void* out) const;

 private:
  qel_cleanup_fn* cleanup_;
  const double* block_;
};

}  // namespace vorsa::host
