// Checks of the entry point and the builder, driven against the recording
// host.
#include <fmt/format.h>
#include <cstddef>

#include <array>
#include <cstring>
#include <map>

#include "check_list.h"
#include "expect.h"
#include "module_harness.h"

namespace vorsa::check {

namespace {

using host::ArgKind;
using host::Call;
using host::Op;

// One step of the builder's fixed sequence. `target` is the handle the first
// argument must be: -2 the builder handle, -1 the group, k equation k.
struct ExpectedCall {
  Op op;
  int target;
  std::array<std::int64_t, 2> values;  // slot/index/flag, size
  const char* callback;                // the role of the callback argument
  int makes_equation = -1;             // the equation whose handle it returns
};

constexpr int builder = -2, group = -1;

int target_of(qel_registration::Target target) {
  using qel_registration::Target;
  if (target == Target::builder) return builder;
  if (target == Target::group) return group;
  return qel_registration::equation_of(target);
}

// The registration table of host_api/registration.h in the check's terms.
const std::vector<ExpectedCall>& builder_steps() {
  static const std::vector<ExpectedCall> steps = [] {
    std::vector<ExpectedCall> out;
    int equations = 0;
    for (const auto& s : qel_registration::steps) {
      ExpectedCall step{host::op_of(s.operation),
                        target_of(s.target),
                        {s.first, s.second},
                        s.callback.empty() ? nullptr : s.callback.data()};
      if (step.op == Op::group_add_equation) step.makes_equation = equations++;
      out.push_back(step);
    }
    return out;
  }();
  return steps;
}

std::string target_name(int target) {
  if (target == builder) return "builder";
  if (target == group) return "group";
  return fmt::format("equation {}", target);
}

std::string expected_text(const ExpectedCall& s) {
  const std::string name(host::op_name(s.op));
  const std::string t = target_name(s.target);
  switch (s.op) {
    case Op::builder_add_group:
    case Op::group_add_equation:
      return fmt::format("{}({})", name, t);
    case Op::group_set_zc_ranges:
      return fmt::format("{}({}, null, 0, null, 0)", name, t);
    case Op::group_set_assert_info:
      return fmt::format("{}({}, ranges, 1, records, 1)", name, t);
    case Op::eqn_add_range:
      return fmt::format("{}({}, equation ranges, {})", name, t, s.values[0]);
    case Op::eqn_set_switched_linear:
      return fmt::format("{}({}, {})", name, t, s.values[0]);
    case Op::group_set_method_size:
      return fmt::format("{}({}, {}, {})", name, t, s.values[0], s.values[1]);
    case Op::group_set_setup_cleanup_fcn:
      return fmt::format("{}({}, parameters_setup, parameters_cleanup)", name, t);
    default:
      return fmt::format("{}({}, {}, {})", name, t, s.values[0], s.callback);
  }
}

// Holds recorded builder calls against the fixed sequence, step by step,
// with what the earlier steps made: the group's and the equations' handles,
// the callback of each role, the equations' range table.
class StepComparer {
 public:
  StepComparer(void* builder_handle, const ModuleHarness& m) : builder_handle_(builder_handle), m_(m) {}

  // Names an address as the module's symbol it is, for the messages.
  auto namer() const {
    return [this](const void* p) { return m_.name_of(p); };
  }

  // How call `c` differs from step `i`, or nothing.
  std::optional<std::string> compare(std::size_t i, const ExpectedCall& s, const Call& c) {
    const std::string expected = expected_text(s);
    const auto& a = c.args;
    auto wrong = [&](const std::string& why) {
      return fmt::format("step {}: expected {}, got {}{}", i + 1, expected, host::format_call(c, namer()),
                         why.empty() ? "" : " (" + why + ")");
    };
    if (c.op != s.op) return wrong("");
    if (a.empty() || a[0].value != target_of(s))
      return wrong("the first argument is not the " + target_name(s.target) + "'s handle");
    auto integer = [&](std::size_t k) { return k < a.size() ? a[k].as_integer() : INT64_MIN; };
    auto role = [&](const char* r, std::size_t k) -> std::optional<std::string> {
      if (k >= a.size() || a[k].value == 0) return wrong(std::string("no ") + r);
      auto [it, fresh] = roles_.emplace(r, a[k].value);
      if (!fresh && it->second != a[k].value)
        return wrong(fmt::format("{} was {} before", r, m_.name_of(reinterpret_cast<const void*>(it->second))));
      return std::nullopt;
    };
    switch (s.op) {
      case Op::builder_add_group:
        group_handle_ = c.result.value_or(0);
        break;
      case Op::group_add_equation:
        equations_[s.makes_equation] = c.result.value_or(0);
        break;
      case Op::group_set_zc_ranges:
        if (a.size() != 5 || a[1].value || a[2].value || a[3].value || a[4].value) return wrong("");
        break;
      case Op::group_set_assert_info:
        if (a.size() != 5 || !a[1].value || a[2].value != 1 || !a[3].value || a[4].value != 1) return wrong("");
        break;
      case Op::eqn_add_range:
        if (integer(2) != s.values[0] || a.size() < 2 || !a[1].value) return wrong("");
        if (equation_ranges_ && a[1].as_pointer() != equation_ranges_) return wrong("another range table than before");
        equation_ranges_ = a[1].as_pointer();
        break;
      case Op::eqn_set_switched_linear:
        if (integer(1) != s.values[0]) return wrong("");
        break;
      case Op::group_set_method_size:
        if (integer(1) != s.values[0] || integer(2) != s.values[1]) return wrong("");
        break;
      case Op::group_set_setup_cleanup_fcn:
        if (auto e = role("parameters_setup", 1)) return e;
        if (auto e = role("parameters_cleanup", 2)) return e;
        break;
      default:
        if (integer(1) != s.values[0]) return wrong("");
        if (auto e = role(s.callback, 2)) return e;
        break;
    }
    return std::nullopt;
  }

 private:
  // The handle step `s` must be called on.
  std::uint64_t target_of(const ExpectedCall& s) {
    if (s.target == builder) return reinterpret_cast<std::uint64_t>(builder_handle_);
    if (s.target == group) return group_handle_;
    return equations_[s.target];
  }

  void* builder_handle_;
  const ModuleHarness& m_;
  std::uint64_t group_handle_ = 0;
  std::map<int, std::uint64_t> equations_;
  std::map<std::string, std::uint64_t> roles_;
  const void* equation_ranges_ = nullptr;
};

// Compares recorded builder calls with the fixed sequence; the first
// difference, or nothing.
std::optional<std::string> compare_with_steps(const std::vector<Call>& calls, void* builder_handle,
                                              const ModuleHarness& m) {
  const auto& steps = builder_steps();
  StepComparer comparer(builder_handle, m);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i >= calls.size())
      return fmt::format("{} calls instead of {}: step {}, {}, is missing", calls.size(), steps.size(), i + 1,
                         expected_text(steps[i]));
    if (auto difference = comparer.compare(i, steps[i], calls[i])) return difference;
  }
  if (calls.size() > steps.size())
    return fmt::format("{} calls instead of {}: call {} is {}", calls.size(), steps.size(), steps.size() + 1,
                       host::format_call(calls[steps.size()], comparer.namer()));
  return std::nullopt;
}

Outcome entry_record(const CheckContext& c) {
  const host::Module module = host::Module::open(c.module);
  // The record has room far past its slots: a write past them shows too.
  const std::array<unsigned char, 2> patterns = {0xA5, 0x5A};
  std::uint64_t stored[2] = {};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto record = module.run_entry(patterns[k]);
    if (const auto written = record.written_outside_builder(); !written.empty())
      return Outcome::failed(fmt::format("kazFunction wrote byte {} of the entry record ({:#04x} over {:#04x})",
                                         written.front(), record.bytes[written.front()], patterns[k]));
    stored[k] = reinterpret_cast<std::uint64_t>(record.builder());
  }
  if (stored[0] != stored[1])
    return Outcome::failed(
        fmt::format("bytes 16..23 depend on what the record held: {:#x}, then {:#x}", stored[0], stored[1]));
  const auto image = audit::loaded_image_of(reinterpret_cast<const void*>(module.entry()));
  if (!image || !image->contains(stored[0]))
    return Outcome::failed(fmt::format("bytes 16..23 hold {:#x}, which is no address in the module", stored[0]));
  return Outcome::passed(fmt::format("kazFunction wrote only bytes 16..23: module+{:#x}", stored[0] - image->bias));
}

Outcome builder_calls(const CheckContext& c) {
  const ModuleHarness m(c.module);
  host::host().reset();
  void* const handle = host::Module::default_builder_handle();
  const auto d = m.module().declare(handle);
  if (auto diff = compare_with_steps(d.calls, handle, m)) {
    if (d.calls.size() != builder_steps().size())
      return Outcome::failed(fmt::format("{} calls instead of {}; {}", d.calls.size(), builder_steps().size(), *diff));
    return Outcome::failed(*diff);
  }
  return Outcome::passed(fmt::format("the builder made the {} calls of the fixed sequence", builder_steps().size()));
}

// A call with its handles replaced by what they stand for, so that two
// declarations can be compared apart from handles.
std::vector<std::string> normalised(const host::Declaration& d, const ModuleHarness& m) {
  std::map<std::uint64_t, std::string> names;
  names[reinterpret_cast<std::uint64_t>(d.builder_handle)] = "builder";
  int equations = 0;
  std::vector<std::string> out;
  for (const auto& c : d.calls) {
    std::string line(host::op_name(c.op));
    for (const auto& a : c.args) {
      line += ' ';
      if (a.kind == ArgKind::handle) {
        auto it = names.find(a.value);
        line += it == names.end() ? "foreign-handle" : it->second;
      } else if (a.kind == ArgKind::callback) {
        line += m.name_of(a.as_pointer());
      } else {
        line += hex(a.value);
      }
    }
    if (c.op == Op::builder_add_group) names.emplace(c.result.value_or(0), "group");
    if (c.op == Op::group_add_equation) names.emplace(c.result.value_or(0), fmt::format("equation{}", equations++));
    out.push_back(line);
  }
  return out;
}

Outcome builder_repeat(const CheckContext& c) {
  const ModuleHarness m(c.module);
  auto& h = host::host();
  struct Run {
    const char* what;
    void* builder;
    std::vector<void*> handles;
    bool null_handles;
  };
  const std::vector<Run> runs = {
      {"first call", reinterpret_cast<void*>(0x1000), {}, false},
      {"second call", reinterpret_cast<void*>(0x1000), {}, false},
      {"call with other handles",
       reinterpret_cast<void*>(0x7777),
       {reinterpret_cast<void*>(0xaaa0), reinterpret_cast<void*>(0xbbb0), reinterpret_cast<void*>(0xccc0),
        reinterpret_cast<void*>(0xddd0)},
       false},
  };
  std::vector<std::string> first;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    h.reset();
    h.script_handles(runs[i].handles);
    h.set_null_handles(runs[i].null_handles);
    const auto d = m.module().declare(runs[i].builder);
    if (d.returned != d.group)
      return Outcome::failed(fmt::format("{}: the builder returned {} instead of the group handle {}", runs[i].what,
                                         hex(reinterpret_cast<std::uint64_t>(d.returned)),
                                         hex(reinterpret_cast<std::uint64_t>(d.group))));
    const auto calls = normalised(d, m);
    if (i == 0) {
      first = calls;
      continue;
    }
    for (std::size_t k = 0; k < std::max(calls.size(), first.size()); ++k) {
      const std::string a = k < first.size() ? first[k] : "nothing";
      const std::string b = k < calls.size() ? calls[k] : "nothing";
      if (a != b)
        return Outcome::failed(
            fmt::format("{}: call {} is \"{}\", first call's was \"{}\"", runs[i].what, k + 1, b, a));
    }
  }
  // Null handles are passed on and returned as they are.
  h.reset();
  h.set_null_handles(true);
  const auto d = m.module().declare(nullptr);
  h.reset();
  if (d.returned != nullptr)
    return Outcome::failed(
        fmt::format("with null handles the builder returned {}", hex(reinterpret_cast<std::uint64_t>(d.returned))));
  return Outcome::passed(
      fmt::format("{} declarations of {} calls alike apart from handles; the group handle returned each time",
                  runs.size(), first.size()));
}

Outcome expect_declaration(const CheckContext& c) {
  if (!c.expected_declaration) return Outcome::skipped("no --expect file given");
  const host::Module module = host::Module::open(c.module);
  host::host().reset();
  return compare_declaration(module, *c.expected_declaration);
}

}  // namespace

void add_protocol_checks(std::vector<Check>& out) {
  out.push_back(
      {"protocol.entry-record",
       "kazFunction writes only bytes 16..23 of the entry record, the same module address whatever the record held.",
       entry_record});
  out.push_back({"protocol.builder-calls",
                 "The builder makes the 38 declaration calls of the fixed sequence, in order, with their slots, sizes, "
                 "flags and handles.",
                 builder_calls});
  out.push_back(
      {"protocol.builder-repeat",
       "Repeated builder calls declare the same group apart from handles and return the group handle, null included.",
       builder_repeat});
  out.push_back({"protocol.expect",
                 "With --expect, the declaration described as by vorsa inspect --json equals the given JSON.",
                 expect_declaration});
}

}  // namespace vorsa::check
