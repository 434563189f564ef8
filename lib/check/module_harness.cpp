#include "module_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "module_abi.h"
#include "probe.h"
#include "slots.h"

namespace vorsa::check {

namespace {

SlotKind equation_slot_kind(int slot, bool param) {
  if (param) return slot == QEL_PARAM_METHOD_ROW ? SlotKind::row : SlotKind::unknown;
  switch (slot) {
    case QEL_METHOD_CONSTANT:
    case QEL_METHOD_RESIDUAL:
      return SlotKind::real;
    case QEL_METHOD_INDEX_LIST_1:
    case QEL_METHOD_DERIVATIVE_INDICES:
    case QEL_METHOD_INDEX_LIST_9:
    case QEL_METHOD_VARIABLE_INDICES:
      return SlotKind::index_list;
    case QEL_METHOD_NONLINEAR_FLAG:
    case QEL_METHOD_LINEAR_FLAG:
      return SlotKind::flag;
    case QEL_METHOD_DERIVATIVES:
      return SlotKind::derivatives;
    default:
      return SlotKind::unknown;
  }
}

SlotKind group_slot_kind(int slot) {
  switch (slot) {
    case QEL_GROUP_METHOD_ASSERT_CHECK:
    case QEL_GROUP_METHOD_MODE_FLAG:
      return SlotKind::int_flag;
    case QEL_GROUP_METHOD_INDEX_LIST:
      return SlotKind::index_list;
    default:
      return SlotKind::unknown;
  }
}

}  // namespace

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

std::string describe_double(double value) {
  return fmt::format("{} ({:#018x})", value, std::bit_cast<std::uint64_t>(value));
}

std::string join_ints(std::span<const std::int32_t> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out;
}

std::string slot_kind_name(SlotKind kind) {
  switch (kind) {
    case SlotKind::real:
      return "one double";
    case SlotKind::derivatives:
      return "derivatives";
    case SlotKind::row:
      return "coefficient row";
    case SlotKind::index_list:
      return "index list";
    case SlotKind::flag:
      return "flag byte";
    case SlotKind::int_flag:
      return "int32 flag";
    case SlotKind::unknown:
      return "unknown slot";
  }
  return "?";
}

method_input input_of(const Inputs& inputs) {
  return host::lay_out_input(inputs.variables, inputs.integers, inputs.block.data());
}

void call(qel_callback_fn* callback, const Inputs& inputs, void* out) {
  const method_input input = input_of(inputs);
  const host::InPhase in_callback(host::Phase::callback);
  callback(&input, out);
}

Written probe(qel_callback_fn* callback, const Inputs& inputs) {
  const host::CanaryRun run = host::probe_canaries(callback, input_of(inputs), output_room, canary_lead);
  return {.extent = run.written,
          .touched_before = run.touched_before,
          .contiguous = run.contiguous,
          .bytes = run.output};
}

std::vector<unsigned char> output_of(qel_callback_fn* callback, const Inputs& inputs) {
  std::vector<unsigned char> out(output_room, 0);
  call(callback, inputs, out.data());
  return out;
}

double random_double(std::mt19937_64& rng) {
  static constexpr double specials[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.0,
                                        2.0,
                                        0.5,
                                        1e-300,
                                        -1e300,
                                        1e300,
                                        5e-324,
                                        1e-90,
                                        1e154,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
  const auto pick = rng() % 100;
  if (pick < 10) return specials[rng() % std::size(specials)];
  if (pick < 20) return std::bit_cast<double>(rng());
  std::uniform_real_distribution<double> d(-100.0, 100.0);
  return d(rng);
}

ModuleHarness::ModuleHarness(const std::filesystem::path& path)
    : path_(path), module_(host::Module::open(path)), facts_(audit::read_elf(path)) {
  host::host().reset();
  declaration_ = module_.declare();
  names_ = host::requested_parameter_names(declaration_);
  if (auto img = audit::loaded_image_of(reinterpret_cast<const void*>(module_.entry()))) image_ = *img;
  host::host().reset();

  const auto& d = declaration_;
  for (std::size_t e = 0; e < d.equations.size(); ++e) {
    const auto& eq = d.equations[e];
    for (const auto& m : eq.param_methods)
      registrations_.push_back({static_cast<int>(e), m.slot, true, m.callback, equation_slot_kind(m.slot, true), {}});
    for (const auto& m : eq.methods)
      registrations_.push_back({static_cast<int>(e), m.slot, false, m.callback, equation_slot_kind(m.slot, false), {}});
  }
  for (const auto& g : d.group_slots)
    if (g.callback) registrations_.push_back({-1, g.slot, false, g.callback, group_slot_kind(g.slot), {}});
  // A null callback is the builder's fault, reported by the builder checks;
  // there is nothing to call.
  std::erase_if(registrations_, [](const Registration& r) { return r.callback == nullptr; });
  for (auto& r : registrations_) {
    const std::string fn = name_of(reinterpret_cast<const void*>(r.callback));
    if (r.equation < 0)
      r.where = fmt::format("{} (group method slot {})", fn, r.slot);
    else
      r.where = fmt::format("{} (equation {} {}method slot {})", fn, r.equation, r.param ? "param " : "", r.slot);
  }

  // Rows and index lists read nothing, so the zero input tells their length.
  Inputs zero;
  zero.variables.assign(output_room / 4, 0.0);
  zero.block.assign(std::max<std::size_t>(names_.size(), 1), 0.0);
  // The variable count of host::variable_count, with only the shortest row:
  // a row longer than the others then shows as writing past its end, and no
  // index list may name a variable beyond it. Indices past the output room
  // are no variables.
  std::optional<std::size_t> shortest_row;
  std::vector<std::vector<std::int32_t>> lists;
  for (const auto& r : registrations_) {
    if (r.kind == SlotKind::row) {
      const std::size_t n = probe(r.callback, zero).extent / 8;
      shortest_row = shortest_row ? std::min(*shortest_row, n) : n;
    }
    if (r.kind == SlotKind::index_list) {
      auto& list = lists.emplace_back(index_list(r.callback));
      std::erase_if(list, [](std::int32_t i) { return i >= static_cast<std::int32_t>(output_room / 4); });
    }
  }
  const std::size_t rows[1] = {shortest_row.value_or(0)};
  variable_count_ = host::variable_count(lists, rows);
}

std::string ModuleHarness::name_of(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  if (!address) return "null";
  if (image_.bias && image_.contains(a)) {
    const std::string s = facts_.symbol_at(a - image_.bias);
    if (!s.empty()) return s;
    return fmt::format("module+{:#x}", a - image_.bias);
  }
  return hex(a);
}

std::string ModuleHarness::code_location(std::uintptr_t address) const {
  if (!image_.contains(address)) return hex(address);
  const std::uint64_t offset = address - image_.bias;
  const std::string name = facts_.symbol_at(offset);
  for (const auto* table : {&facts_.symbols, &facts_.dynamic_symbols})
    for (const auto& s : *table)
      if (s.name == name && s.defined && s.value <= offset && offset < s.value + std::max<std::uint64_t>(s.size, 1))
        return fmt::format("{}+{:#x}", name, offset - s.value);
  return fmt::format("module+{:#x}", offset);
}

std::string ModuleHarness::describe_address(std::uintptr_t address) const {
  if (!image_.contains(address)) return hex(address);
  const std::uint64_t offset = address - image_.bias;
  std::string out = fmt::format("module+{:#x}", offset);
  std::string what = facts_.symbol_at(offset);
  if (what.empty())
    for (const auto& s : facts_.symbols)
      if (s.defined && s.value <= offset && offset < s.value + std::max<std::uint64_t>(s.size, 1) && !s.name.empty() &&
          s.type != 3 /*STT_SECTION*/)
        what = s.name;
  std::string section;
  for (const auto& s : facts_.sections)
    if (s.addr && offset >= s.addr && offset < s.addr + s.size) section = s.name;
  if (!what.empty() || !section.empty())
    out += " (" + what + (what.empty() || section.empty() ? "" : " in ") + section + ")";
  return out;
}

std::vector<std::int32_t> ModuleHarness::index_list(qel_callback_fn* callback) const {
  Inputs zero;
  zero.variables.assign(output_room / 4, 0.0);
  zero.block.assign(std::max<std::size_t>(names_.size(), 1), 0.0);
  const Written w = probe(callback, zero);
  std::vector<std::int32_t> ints(w.extent / 4);
  std::memcpy(ints.data(), w.bytes.data(), ints.size() * 4);
  auto end = std::find(ints.begin(), ints.end(), -1);
  if (end == ints.end()) return ints;
  return {ints.begin(), end + 1};
}

std::optional<std::vector<std::int32_t>> ModuleHarness::equation_list(int equation, int slot) const {
  qel_callback_fn* f = declaration_.callback_at(equation, slot);
  if (!f) return std::nullopt;
  return index_list(f);
}

Inputs ModuleHarness::random_inputs(std::mt19937_64& rng) const {
  Inputs in;
  // Room past the declared variables, so that a callback reading beyond them
  // reads values that change with the case.
  in.variables.resize(variable_count_ + 16);
  for (auto& v : in.variables) v = random_double(rng);
  in.integers.resize(4);
  for (auto& i : in.integers) {
    const auto pick = rng() % 4;
    i = pick == 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  }
  in.block.resize(std::max<std::size_t>(names_.size(), 1));
  for (auto& b : in.block) b = random_double(rng);
  return in;
}

}  // namespace vorsa::check
