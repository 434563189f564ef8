// What the checks share once a module is loaded: its declaration turned into
// a list of callback registrations with the kind of output each slot has,
// seeded random inputs, and calling a callback on a canary-filled buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "elf_facts.h"
#include "loaded_image.h"
#include "loader.h"

namespace vorsa::check {

// What a slot's callback writes, as the host reads it.
enum class SlotKind {
  real,         // one double
  derivatives,  // one double per entry of the equation's method slot 7 list
  row,          // one double per variable
  index_list,   // int32s ended by -1
  flag,         // one byte, 0 or 1
  int_flag,     // one int32, 0 or 1
  unknown,
};

struct Registration {
  int equation = -1;  // -1 for a group method
  int slot = 0;
  bool param = false;  // registered with qel_eqn_set_param_method
  qel_callback_fn* callback = nullptr;
  SlotKind kind = SlotKind::unknown;
  std::string where;  // "equation 0 method slot 3 (eqn0_residual)"
};

struct Inputs {
  std::vector<double> variables;
  std::vector<std::int32_t> integers;
  std::vector<double> block;
};

inline constexpr std::size_t canary_lead = 64;    // canary bytes before the output
inline constexpr std::size_t output_room = 1024;  // room the output may use

struct Written {
  std::size_t extent = 0;       // bytes from the start up to the last one written
  bool touched_before = false;  // a canary before the buffer changed
  bool contiguous = true;
  std::vector<unsigned char> bytes;  // the first output_room bytes of the first run
};

class ModuleHarness {
 public:
  explicit ModuleHarness(const std::filesystem::path& path);

  const host::Module& module() const { return module_; }
  const host::Declaration& declaration() const { return declaration_; }
  const audit::ElfFacts& facts() const { return facts_; }
  const audit::LoadedImage& image() const { return image_; }
  const std::vector<Registration>& registrations() const { return registrations_; }
  const std::vector<std::string>& parameter_names() const { return names_; }
  // One past the largest index in any index list, or the shortest row's
  // length, whichever is larger.
  std::size_t variable_count() const { return variable_count_; }

  // "eqn0_residual", or "module+0x13d0" when the file has no symbol there.
  std::string name_of(const void* address) const;
  // "eqn1_constant+0x6", for an instruction address.
  std::string code_location(std::uintptr_t address) const;
  // "module+0x4010 (completed.0)"
  std::string describe_address(std::uintptr_t address) const;

  // A list the callback at a registration writes for the zero input.
  std::vector<std::int32_t> index_list(qel_callback_fn* callback) const;
  // The index list of an equation's method slot, or of the group's slot 15.
  std::optional<std::vector<std::int32_t>> equation_list(int equation, int slot) const;

  Inputs random_inputs(std::mt19937_64& rng) const;

 private:
  std::filesystem::path path_;
  host::Module module_;
  host::Declaration declaration_;
  audit::ElfFacts facts_;
  audit::LoadedImage image_;
  std::vector<Registration> registrations_;
  std::vector<std::string> names_;
  std::size_t variable_count_ = 0;
};

// Calls `callback` with a method_input on `inputs`, writing into `out`.
void call(qel_callback_fn* callback, const Inputs& inputs, void* out);

// Runs the callback twice, on two canary patterns, and reports what it wrote.
Written probe(qel_callback_fn* callback, const Inputs& inputs);

// The output bytes of one call on a zero-filled buffer of output_room bytes.
std::vector<unsigned char> output_of(qel_callback_fn* callback, const Inputs& inputs);

double random_double(std::mt19937_64& rng);
std::string hex(std::uint64_t value);
std::string describe_double(double value);  // "1.5 (0x3ff8000000000000)"
std::string join_ints(std::span<const std::int32_t> values);
std::string slot_kind_name(SlotKind kind);

}  // namespace vorsa::check
