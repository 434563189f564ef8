// The floating-point control state is the host's: every call into the module
// leaves it as it found it.
#include <fmt/format.h>

#include <algorithm>

#include "check_list.h"
#include "fp_control.h"
#include "module_harness.h"

namespace vorsa::check {

namespace {

// One call into the module, in its phase, with the state looked at before
// the host puts it back: what the call left, when that is not what it found.
template <class Call>
std::optional<std::string> changed_by(host::Phase phase, const std::string& what, Call&& call) {
  const host::InPhase in_phase(phase);
  host::FpControlKept kept;
  call();
  if (const auto found = kept.restore()) return what + ": " + host::describe_fp_change(kept.saved(), *found);
  return std::nullopt;
}

Outcome fp_control_kept(const CheckContext& c) {
  const ModuleHarness m(c.module);
  auto& h = host::host();
  h.reset();
  const host::RecordingPaused paused;
  // From the state a process starts with, whatever this one was left in.
  host::write_fp_control(host::default_fp_control);
  const auto& d = m.declaration();
  std::vector<std::string> changes;
  auto note = [&](std::optional<std::string> change) {
    if (change) changes.push_back(std::move(*change));
  };

  // The entry point called here rather than through Module::run_entry,
  // which would put the state back before it could be looked at.
  host::EntryRecord record;
  note(changed_by(host::Phase::entry, "kazFunction", [&] { m.module().entry()(record.bytes.data()); }));
  qel_builder_fn* build = record.builder();
  if (build)
    note(changed_by(host::Phase::builder, "the builder", [&] { build(host::Module::default_builder_handle()); }));

  std::mt19937_64 rng(c.seed);
  host::ParameterSet parameters;
  for (const auto& n : m.parameter_names()) parameters.set(n, random_double(rng));
  void* block = nullptr;
  if (d.setup) note(changed_by(host::Phase::setup, "parameters_setup", [&] { block = d.setup(parameters.handle()); }));

  // Each callback on every case, reporting its first change only: a module
  // that changes the state on every call would otherwise fill the report.
  const std::size_t cases = static_cast<std::size_t>(std::max(c.cases, 1));
  std::vector<unsigned char> out(output_room);
  std::size_t calls = 0;
  for (const auto& r : m.registrations()) {
    for (std::size_t k = 0; k < cases; ++k) {
      const Inputs in = m.random_inputs(rng);
      const method_input input = host::lay_out_input(in.variables, in.integers, in.block.data());
      ++calls;
      if (auto change = changed_by(host::Phase::callback, fmt::format("{}, case {}", r.where, k),
                                   [&] { r.callback(&input, out.data()); })) {
        changes.push_back(std::move(*change));
        break;
      }
    }
  }
  if (d.cleanup) note(changed_by(host::Phase::cleanup, "parameters_cleanup", [&] { d.cleanup(block); }));

  if (changes.empty())
    return Outcome::passed(
        fmt::format("MXCSR and the x87 control word as they were after the entry point, the builder, setup, {} "
                    "callback calls "
                    "and cleanup",
                    calls));
  const std::string first = changes.front();
  return Outcome::failed(first + "; the host puts the state back after every call", std::move(changes));
}

}  // namespace

void add_fp_checks(std::vector<Check>& out) {
  out.push_back({"fenv.kept",
                 "The entry point, the builder, setup, every callback and cleanup each leave MXCSR and the x87 "
                 "control word (rounding, flush-to-zero, denormals-are-zero, precision, exception masks) as they "
                 "found them.",
                 fp_control_kept});
}

}  // namespace vorsa::check
