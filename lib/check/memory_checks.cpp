// Checks of the parameter block's lifecycle against the host's allocator.
#include <fmt/format.h>

#include <set>

#include "check_list.h"
#include "contain.h"
#include "fault_guard.h"
#include "module_harness.h"

namespace vorsa::check {

namespace {

// The module's setup and cleanup, called as a contained run reports them.
void* call_setup(const host::Declaration& d, void* handle) {
  // The phase object lives for the length of the call, so a crash or hang inside setup is put down
  // to setup. It must stay a named variable: a temporary would end before the call.
  const host::InPhase in_setup(host::Phase::setup);
  return d.setup(handle);
}
void call_cleanup(const host::Declaration& d, void* block) {
  const host::InPhase in_cleanup(host::Phase::cleanup);
  d.cleanup(block);
}

using host::Call;
using host::Op;

// Copies the matching calls in the order they were made, so the result stays valid when the log is
// cleared or reset afterwards.
std::vector<Call> calls_of(const std::vector<Call>& calls, Op op) {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

// Leaves out about one name in four, when the draw is a multiple of 4, so that setup meets both
// supplied and absent parameters. The same generator state gives the same set, which makes a
// failure repeatable from the seed.
host::ParameterSet random_parameters(const ModuleHarness& m, std::mt19937_64& rng) {
  host::ParameterSet set;
  for (const auto& n : m.parameter_names())
    if (rng() % 4 != 0) set.set(n, random_double(rng));
  return set;
}

// One setup of a cycle: one tox_calloc, no tox_free, that block returned.
std::optional<std::string> one_setup(const host::Declaration& d, const host::ParameterSet& parameters, int cycle,
                                     void*& block) {
  // The log is cleared right before the call, so the counts below belong to this setup alone.
  // `block` is filled in before the tests and is set even when a failure is returned.
  auto& h = host::host();
  h.clear_calls();
  block = call_setup(d, parameters.handle());
  const auto setup_calls = h.calls();
  const auto callocs = calls_of(setup_calls, Op::calloc);
  if (callocs.size() != 1)
    return fmt::format("cycle {}: parameters_setup made {} tox_calloc calls, not one", cycle, callocs.size());
  if (!calls_of(setup_calls, Op::free).empty()) return fmt::format("cycle {}: parameters_setup called tox_free", cycle);
  // callocs[0] may be read because the count was tested above. A calloc without a result counts as
  // 0, which only a null return matches.
  if (reinterpret_cast<std::uint64_t>(block) != callocs[0].result.value_or(0))
    return fmt::format("cycle {}: parameters_setup returned {} and not the block tox_calloc gave ({})", cycle,
                       hex(reinterpret_cast<std::uint64_t>(block)), hex(callocs[0].result.value_or(0)));
  return std::nullopt;
}

// Callbacks between setup and cleanup allocate and free nothing.
std::optional<std::string> callbacks_allocate_nothing(const ModuleHarness& m, void* block, int cycle,
                                                      std::mt19937_64& rng) {
  // Cleared once for the whole loop. That is enough, since the loop returns as soon as the log
  // holds a call: the log is empty before each callback, and front() is a call of the callback
  // just run.
  auto& h = host::host();
  h.clear_calls();
  Inputs in = m.random_inputs(rng);
  std::vector<unsigned char> out(output_room);
  for (const auto& r : m.registrations()) {
    // Passes the block that setup really returned, not the random one in `in.block`, so the
    // callbacks work on the memory whose lifecycle is being tested.
    const method_input input = host::lay_out_input(in.variables, in.integers, static_cast<const double*>(block));
    {
      const host::InPhase in_callback(host::Phase::callback);
      r.callback(&input, out.data());
    }
    // Tests for a logged call of whatever kind, not only tox_calloc and tox_free.
    if (!h.calls().empty())
      return fmt::format("cycle {}: {} called {}", cycle, r.where, host::op_name(h.calls().front().op));
  }
  return std::nullopt;
}

// One cleanup of a cycle: no tox_calloc, one tox_free of the block.
std::optional<std::string> one_cleanup(const host::Declaration& d, void* block, int cycle) {
  auto& h = host::host();
  h.clear_calls();
  call_cleanup(d, block);
  // Copied before it is searched twice, once for each operation.
  const auto cleanup_calls = h.calls();
  const auto frees = calls_of(cleanup_calls, Op::free);
  if (!calls_of(cleanup_calls, Op::calloc).empty())
    return fmt::format("cycle {}: parameters_cleanup called tox_calloc", cycle);
  // The count is tested first, so frees[0] is read only when it exists. No free at all is reported
  // as a leak; a second free, or one free of another pointer, as "goes back wrong".
  if (frees.size() != 1 || frees[0].args[0].as_pointer() != block)
    return fmt::format("cycle {}: parameters_cleanup made {} tox_free calls, expected one tox_free({}): the block {}",
                       cycle, frees.size(), hex(reinterpret_cast<std::uint64_t>(block)),
                       frees.empty() ? "leaks" : "goes back wrong");
  return std::nullopt;
}

// Checks declaring, then many setup, callback and cleanup rounds, then the totals. Each round
// reports its own cycle number, and the final totals catch what no single round shows.
Outcome cycles(const CheckContext& c) {
  const ModuleHarness m(c.module);
  const auto& d = m.declaration();
  if (!d.setup || !d.cleanup) return Outcome::failed("the builder registered no setup and cleanup");
  auto& h = host::host();
  std::mt19937_64 rng(c.seed);

  // Entry and builder allocate nothing.
  h.reset();
  (void)m.module().declare();
  // The sum serves as both the condition and the number in the message: zero means that declaring
  // touched the allocator not at all.
  if (const auto n = calls_of(h.calls(), Op::calloc).size() + calls_of(h.calls(), Op::free).size())
    return Outcome::failed(fmt::format("kazFunction and the builder made {} tox_calloc/tox_free calls", n));

  h.reset();
  // Blocks the host process had before are not the cycles' to free.
  const auto before = h.live_blocks();
  // Kept as a set for the lookup after the cycles, where blocks from before are not counted as
  // left over.
  const std::set<const void*> earlier(before.begin(), before.end());
  // At least one cycle runs, so a count of 0 or less can't pass without testing anything.
  const int count = std::max(c.cases, 1);
  for (int cycle = 1; cycle <= count; ++cycle) {
    const auto parameters = random_parameters(m, rng);
    void* block = nullptr;
    if (auto failure = one_setup(d, parameters, cycle, block)) return Outcome::failed(*failure);
    if (auto failure = callbacks_allocate_nothing(m, block, cycle, rng)) return Outcome::failed(*failure);
    if (auto failure = one_cleanup(d, block, cycle)) return Outcome::failed(*failure);
  }
  // The totals come from the counters because the call log is cleared several times in every
  // cycle.
  const auto counters = h.counters();
  if (counters.foreign_frees)
    return Outcome::failed(fmt::format("{} tox_free calls of memory the host never gave", counters.foreign_frees));
  std::size_t left = 0;
  // Counts only blocks that were not live before the first cycle. Blocks left by earlier use of
  // the host would otherwise fail a module that cleans up properly.
  for (const void* b : h.live_blocks()) left += earlier.contains(b) ? 0 : 1;
  if (left) return Outcome::failed(fmt::format("{} blocks still allocated after the cycles", left));
  return Outcome::passed(
      fmt::format("{} setup/cleanup cycles: {} tox_calloc, {} tox_free, each block freed once, callbacks allocate "
                  "nothing",
                  count, counters.callocs, counters.frees));
}

// Derives the expected size from the names setup looks up, 8 bytes for each distinct one, then
// looks at the bytes of a second block. No parameter is supplied in either setup, so nothing gives
// the module a value to store.
Outcome block_size(const CheckContext& c) {
  const ModuleHarness m(c.module);
  const auto& d = m.declaration();
  if (!d.setup || !d.cleanup) return Outcome::failed("the builder registered no setup and cleanup");
  auto& h = host::host();
  h.reset();
  host::ParameterSet none;
  void* block = call_setup(d, none.handle());
  // The log is copied between setup and cleanup, so calls made by cleanup can't enter the counts.
  const auto calls = h.calls();
  call_cleanup(d, block);
  const auto callocs = calls_of(calls, Op::calloc);
  // Distinct names: a name asked for twice is memory.names-once's fault, and
  // still one double of the block.
  std::set<std::string> distinct;
  for (const auto& l : calls_of(calls, Op::eqn_get_parameter)) distinct.insert(l.text);
  const auto names = distinct.size();
  if (callocs.size() != 1)
    return Outcome::failed(fmt::format("parameters_setup made {} tox_calloc calls, not one", callocs.size()));
  // Three names need 24 bytes. tox_calloc(3, 8) has the right product and passes the first test,
  // but fails the second, which wants one element of the full size: tox_calloc(1, 24).
  const auto n = callocs[0].args[0].value, size = callocs[0].args[1].value;
  if (n * size != 8 * names)
    return Outcome::failed(
        fmt::format("tox_calloc({}, {}) is {} bytes for {} names: expected {}", n, size, n * size, names, 8 * names));
  if (n != 1)
    return Outcome::failed(fmt::format("tox_calloc({}, {}): expected one element of {} bytes", n, size, 8 * names));
  // A fresh block with nothing supplied is all +0.0.
  h.reset();
  // A second setup after the reset, because the first block has already gone through cleanup and
  // must not be read.
  block = call_setup(d, none.handle());
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; block && i < 8 * names; ++i)
    if (bytes[i] != 0) {
      call_cleanup(d, block);
      return Outcome::failed(fmt::format("byte {} of a block with nothing supplied is {:#04x}, not 0", i, bytes[i]));
    }
  call_cleanup(d, block);
  return Outcome::passed(
      fmt::format("tox_calloc(1, {}): 8 bytes for each of the {} names asked for", 8 * names, names));
}

// Runs setup three times, first with nothing supplied and then with two random sets, and compares
// the sequences of lookups. The first run is the reference for the other two.
Outcome names_once(const CheckContext& c) {
  const ModuleHarness m(c.module);
  const auto& d = m.declaration();
  if (!d.setup || !d.cleanup) return Outcome::failed("the builder registered no setup and cleanup");
  auto& h = host::host();
  std::vector<std::string> first;
  std::mt19937_64 rng(c.seed);
  for (int run = 0; run < 3; ++run) {
    const auto parameters = run == 0 ? host::ParameterSet{} : random_parameters(m, rng);
    h.reset();
    void* block = call_setup(d, parameters.handle());
    const auto lookups = calls_of(h.calls(), Op::eqn_get_parameter);
    // Cleanup comes before the lookups are judged, so the failure returns below leave no block
    // behind. The lookups were copied beforehand and are not affected.
    call_cleanup(d, block);
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& l : lookups) {
      // A lookup through another handle would read parameters that do not belong to this setup, so
      // it fails even when the name is right.
      if (l.args[0].as_pointer() != parameters.handle())
        return Outcome::failed(fmt::format("\"{}\" was looked up with handle {}, not the one setup was given", l.text,
                                           hex(l.args[0].value)));
      // insert() reports whether the name was new; a name already in the set is a second request.
      if (!seen.insert(l.text).second)
        return Outcome::failed(fmt::format("\"{}\" was asked for twice in one setup", l.text));
      names.push_back(l.text);
    }
    if (run == 0)
      first = names;
    else if (names != first)
      return Outcome::failed("the names asked for depend on what the host supplies");
  }
  // Without this test a setup that looks up nothing would pass, as three empty lists are equal.
  if (first.empty()) return Outcome::failed("parameters_setup asked for no name");
  return Outcome::passed(fmt::format("{} names, each asked for once, in the same order whatever is supplied",
                                     first.size()),
                         {fmt::format("names: {}", fmt::join(first, ", "))});
}

// Takes one parameter set through three steps: setup with the allocator failing, cleanup of
// whatever that returned, and a normal setup and cleanup to show that no bad state was left
// behind.
Outcome calloc_failure(const CheckContext& c) {
  const ModuleHarness m(c.module);
  const auto& d = m.declaration();
  if (!d.setup || !d.cleanup) return Outcome::failed("the builder registered no setup and cleanup");
  auto& h = host::host();
  h.reset();
  // Every name supplied, so that a setup that copies without looking at the
  // block writes through null.
  std::mt19937_64 rng(c.seed);
  host::ParameterSet parameters;
  for (const auto& n : m.parameter_names()) parameters.set(n, random_double(rng));
  // The largest count, so that a setup that tries the allocation again keeps failing too. The
  // later call with 0 ends this, and must come before the last setup.
  h.fail_callocs(UINT64_MAX);
  void* block = nullptr;
  qel_setup_fn* setup = d.setup;
  void* handle = parameters.handle();
  // The guard turns a fault into a value, so the report can name the signal, the address and the
  // place in the module's code instead of the check dying. `block` keeps its initial null when
  // setup faults.
  if (auto f = contain::run_guarded([&] { block = setup(handle); }))
    return Outcome::failed(fmt::format("with tox_calloc failing, parameters_setup faulted ({}) writing {} at {}",
                                       contain::signal_name(f->signal), hex(f->address),
                                       m.code_location(f->instruction)));
  const auto lookups = calls_of(h.calls(), Op::eqn_get_parameter).size();
  qel_cleanup_fn* cleanup = d.cleanup;
  // Cleanup gets exactly what the failed setup returned, usually null, and must cope with it.
  if (auto f = contain::run_guarded([&] { cleanup(block); }))
    return Outcome::failed(fmt::format("parameters_cleanup of the result of a failed setup faulted ({}) at {}",
                                       contain::signal_name(f->signal), hex(f->address)));
  h.fail_callocs(0);
  if (h.counters().foreign_frees)
    return Outcome::failed("parameters_cleanup handed tox_free memory the host never gave");
  // The next setup, with the allocator back, works as usual.
  void* again = call_setup(d, parameters.handle());
  // Noted before cleanup, since the pointer is no longer meaningful once its block is freed.
  const bool ok = again != nullptr;
  call_cleanup(d, again);
  if (!ok) return Outcome::failed("after a failed tox_calloc, the next setup returned null with the allocator working");
  return Outcome::passed(
      fmt::format("with tox_calloc failing, setup returned {} after {} lookups without writing through null",
                  block ? hex(reinterpret_cast<std::uint64_t>(block)) : "null", lookups));
}

}  // namespace

// Appends the four lifecycle checks in the order in which they are to run. The ids are what
// selection patterns are matched against, so renaming one changes which checks an existing pattern
// picks.
void add_memory_checks(std::vector<Check>& out) {
  out.push_back({"memory.cycles",
                 "Over many setup and cleanup cycles every tox_calloc block is freed exactly once and nothing else is "
                 "allocated or freed.",
                 cycles});
  out.push_back({"memory.block-size",
                 "The block is one zero-filled tox_calloc of 8 bytes per parameter name asked for.", block_size});
  out.push_back(
      {"memory.names-once",
       "Each parameter name is asked for once per setup, in an order that does not depend on the host's answers.",
       names_once});
  out.push_back({"memory.calloc-failure",
                 "A failing tox_calloc is survived by setup and cleanup without a write through null.",
                 calloc_failure});
}

}  // namespace vorsa::check
