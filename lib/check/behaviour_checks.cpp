// Checks of the module at work: no global writes, output extents, the
// variables each callback reads, reentrancy and determinism.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "check_list.h"
#include "contain.h"
#include "contained.h"
#include "fault_guard.h"
#include "format.h"
#include "module_harness.h"
#include "slots.h"

namespace vorsa::check {

namespace {

// The seeded random cases of a check, made as they are used: the sequence is
// the seed's alone, and memory stays bounded whatever --cases says.
class CaseStream {
 public:
  // The count is raised to at least 1, so a stream is never empty. It keeps a reference to `m`,
  // which must outlive it. Streams made from one seed start over at the same case, so a check with
  // one stream per registration still runs its callbacks on the same cases.
  CaseStream(const ModuleHarness& m, const CheckContext& c)
      : module_(m), rng_(c.seed), count_(static_cast<std::size_t>(std::max(c.cases, 1))) {}
  // A stream that is `part` of `parts` alike (one per registration, say)
  // reports the check's progress (contain::report_progress) as it goes.
  CaseStream(const ModuleHarness& m, const CheckContext& c, std::size_t part, std::size_t parts) : CaseStream(m, c) {
    // A nonzero parts_ is what turns on the reports in next(); the two-argument constructor leaves
    // it at 0.
    part_ = part;
    parts_ = parts;
  }
  std::size_t size() const { return count_; }
  // The next case, or null after the last.
  const Inputs* next() {
    // With 256 cases, part 2 of 3 reports 2 * 256 + 64 = 576 of 768 once 64 cases are made. The
    // call that finds the end reports too, so a part finishes at its full share.
    if (parts_)
      contain::report_progress(static_cast<double>(part_ * count_ + made_), static_cast<double>(parts_ * count_));
    if (made_ == count_) return nullptr;
    // The pointer handed out refers to this one slot, which the next call overwrites, so a case
    // that must last has to be copied or drawn through next_chunk().
    current_ = module_.random_inputs(rng_);
    ++made_;
    return &current_;
  }
  // Up to `n` next cases; empty after the last.
  std::vector<Inputs> next_chunk(std::size_t n) {
    // Draws on the same generator and count as next(), but reports no progress. The last chunk may
    // be short: 2500 cases in chunks of 1024 come as 1024, 1024 and 452, then empty.
    std::vector<Inputs> chunk;
    while (chunk.size() < n && made_ < count_) {
      chunk.push_back(module_.random_inputs(rng_));
      ++made_;
    }
    return chunk;
  }

 private:
  const ModuleHarness& module_;
  std::mt19937_64 rng_;
  std::size_t count_, made_ = 0;
  std::size_t part_ = 0, parts_ = 0;
  Inputs current_;
};

// Cases the reentrancy check holds at once, with every callback's output.
constexpr std::size_t reentrancy_chunk = 1024;

// Holds every case in memory at once, so it suits small counts; global_writes caps the count
// before calling it.
std::vector<Inputs> random_cases(const ModuleHarness& m, const CheckContext& c) {
  CaseStream stream(m, c);
  return stream.next_chunk(stream.size());
}

// Meant for outputs already known to differ: equal ones would also give "sizes differ". For 01 02
// and 01 03 it gives "byte 1: 0x02 against 0x03".
std::string first_byte_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return fmt::format("byte {}: {:#04x} against {:#04x}", i, a[i], b[i]);
  return "sizes differ";
}

// ---- no global writes

// Cases at most for the callbacks under read-only pages: a write shows on
// the first, the rest only cost time.
constexpr int global_write_cases = 8;

// Entry, builder, setup, every callback on every case and cleanup, each
// guarded: the first fault, with `step` naming what ran.
std::optional<contain::Fault> run_whole_module(const ModuleHarness& m, host::ParameterSet& parameters,
                                               const std::vector<Inputs>& cases, std::string& step) {
  // `step` is set before each guarded call, so it still names the running step when a fault comes
  // back. Later steps run only while `fault` is empty.
  const auto& d = m.declaration();
  std::optional<contain::Fault> fault;
  qel_builder_fn* build = nullptr;
  step = "kazFunction";
  fault = contain::run_guarded([&] { build = m.module().run_entry().builder(); });
  if (!fault) {
    step = "the builder";
    // Entry may return a null builder; the call is then skipped and counts as no fault.
    if (build) fault = contain::run_guarded([&] { build(host::Module::default_builder_handle()); });
  }
  void* block = nullptr;
  if (!fault && d.setup) {
    step = "parameters_setup";
    qel_setup_fn* setup = d.setup;
    void* handle = parameters.handle();
    fault = contain::run_guarded([&] { block = setup(handle); });
  }
  // One buffer serves all the callbacks, since nothing here looks at what they write; only faults
  // matter.
  std::vector<unsigned char> out(output_room);
  for (std::size_t k = 0; !fault && k < cases.size(); ++k)
    for (const auto& r : m.registrations()) {
      // Copied afresh for each callback, so that nothing done to one call's input reaches the
      // next. When setup gave no block, the case's own random block stands in for it.
      Inputs in = cases[k];
      const method_input input =
          host::lay_out_input(in.variables, in.integers, block ? static_cast<const double*>(block) : in.block.data());
      qel_callback_fn* fn = r.callback;
      void* o = out.data();
      const method_input* ip = &input;
      step = r.where;
      fault = contain::run_guarded([&] { fn(ip, o); });
      // The outer loop tests `fault` only between cases. Returning here keeps the next callback
      // from overwriting both the fault and the step that names it.
      if (fault) return fault;
    }
  if (!fault && d.cleanup) {
    step = "parameters_cleanup";
    qel_cleanup_fn* cleanup = d.cleanup;
    fault = contain::run_guarded([&] { cleanup(block); });
  }
  return fault;
}

Outcome global_writes(const CheckContext& c) {
  const ModuleHarness m(c.module);
  const auto ranges = m.image().writable_after_load();
  if (ranges.empty()) return Outcome::passed("the module has no memory that stays writable after load");
  auto& h = host::host();
  h.reset();
  const host::RecordingPaused paused;

  // Cases and parameters are drawn before the pages turn read-only, so the window covers little
  // beyond the module's own steps. With --cases 256 this makes 8 cases, with 3 it makes 3.
  const auto cases =
      random_cases(m, CheckContext{c.module, c.seed, std::min(c.cases, global_write_cases), c.threads, {}});
  std::mt19937_64 rng(c.seed);
  host::ParameterSet parameters;
  for (const auto& n : m.parameter_names()) parameters.set(n, random_double(rng));

  std::string step;
  std::optional<contain::Fault> fault;
  {
    // The inner scope closes the window before the report is put together, so the formatting and
    // address lookups below run outside it.
    contain::ReadOnlyWindow window(ranges);
    fault = run_whole_module(m, parameters, cases, step);
  }
  std::size_t bytes = 0;
  for (const auto& r : ranges) bytes += r.end - r.begin;
  if (!fault)
    return Outcome::passed(
        fmt::format("{} bytes of writable pages read-only while entry, builder, setup, {} callbacks and cleanup ran",
                    bytes, m.registrations().size()));
  // A guarded step can also fault for another reason, such as a null pointer. Only an address
  // inside the protected ranges is reported as a write; anything else is worded as a plain fault.
  const bool ours = std::any_of(ranges.begin(), ranges.end(),
                                [&](const audit::MemoryRange& r) { return r.contains(fault->address); });
  return Outcome::failed(fmt::format("{} {} {} by the instruction at {}", step, ours ? "wrote to" : "faulted at",
                                     m.describe_address(fault->address), m.code_location(fault->instruction)),
                         {fmt::format("{} at {}", contain::signal_name(fault->signal), hex(fault->address))});
}

// ---- outputs

std::optional<std::size_t> expected_extent(const ModuleHarness& m, const Registration& r, const Written& w) {
  // Returns the bytes the slot calls for, or nullopt when no size can be derived, and outputs()
  // then skips its size comparisons. A row for 5 variables takes 40 bytes.
  switch (r.kind) {
    case SlotKind::real:
      return 8;
    case SlotKind::row:
      return 8 * m.variable_count();
    case SlotKind::flag:
      return 1;
    case SlotKind::int_flag:
      return 4;
    case SlotKind::derivatives: {
      const auto list = m.equation_list(r.equation, QEL_METHOD_DERIVATIVE_INDICES);
      if (!list || list->empty()) return std::nullopt;
      // One entry of the list has no derivative, in keeping with the negative end mark that
      // allowed_variables() skips: a list of 4 entries calls for 3 doubles, 24 bytes.
      return 8 * (list->size() - 1);
    }
    case SlotKind::index_list: {
      // An index list sets its own length, so the size comes from what was written: 2, 5, -1 has
      // its end at position 2 and gives 4 * 3 = 12 bytes. Without a -1 the result is nullopt,
      // which outputs() turns into a failure.
      std::vector<std::int32_t> ints(w.bytes.size() / 4);
      std::memcpy(ints.data(), w.bytes.data(), ints.size() * 4);
      const auto end = std::find(ints.begin(), ints.end(), -1);
      if (end == ints.end()) return std::nullopt;
      return 4 * static_cast<std::size_t>(end - ints.begin() + 1);
    }
    case SlotKind::unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

Outcome outputs(const CheckContext& c) {
  const ModuleHarness m(c.module);
  host::host().reset();
  const host::RecordingPaused paused;
  std::vector<std::string> lines;
  std::set<std::string> reported;
  std::size_t part = 0;
  for (const auto& r : m.registrations()) {
    // Extent on case 0, which every later case must match. This holds even for slots whose
    // expected size is unknown.
    std::optional<std::size_t> first;
    CaseStream cases(m, c, part++, m.registrations().size());
    for (std::size_t k = 0; const Inputs* in = cases.next(); ++k) {
      const Written w = probe(r.callback, *in);
      const auto expected = expected_extent(m, r, w);
      auto fail = [&](std::string why) { return Outcome::failed(fmt::format("{}: {}", r.where, why)); };
      if (w.touched_before) return fail("wrote before the start of its buffer");
      if (!first) first = w.extent;
      if (w.extent != *first)
        return fail(fmt::format("wrote {} on case {}, {} on case 0", format::counted(w.extent, "byte"), k, *first));
      if (r.kind == SlotKind::index_list && !expected) return fail("wrote no -1 ending its index list");
      if (expected && w.extent > *expected)
        return fail(fmt::format("wrote byte {}, past its {}-byte {}", w.extent - 1, *expected, slot_kind_name(r.kind)));
      if (expected && w.extent < *expected)
        return fail(fmt::format("wrote {} of its {}-byte {}", format::counted(w.extent, "byte"), *expected,
                                slot_kind_name(r.kind)));
      if (!w.contiguous) return fail("left bytes unwritten inside its output");
      // The size comparisons above have already pinned the extent to 1 for a flag and 4 for an
      // int32 flag, so the reads here and below take only bytes the callback wrote.
      if (r.kind == SlotKind::flag && w.bytes[0] > 1) return fail(fmt::format("wrote the flag byte {}", w.bytes[0]));
      if (r.kind == SlotKind::int_flag) {
        std::int32_t v;
        std::memcpy(&v, w.bytes.data(), 4);
        if (v != 0 && v != 1) return fail(fmt::format("wrote the int32 flag {}", v));
      }
      if (r.kind == SlotKind::index_list) {
        // The extent equals the list's length up to and including its -1, so it divides by 4
        // evenly and the copy fills `ints` exactly.
        std::vector<std::int32_t> ints(w.extent / 4);
        std::memcpy(ints.data(), w.bytes.data(), w.extent);
        std::set<std::int32_t> seen;
        // Stops before the last entry, the closing -1, which would otherwise be refused as
        // negative. A failed insert into `seen` means the variable was named before.
        for (std::size_t i = 0; i + 1 < ints.size(); ++i)
          if (ints[i] < 0 || static_cast<std::size_t>(ints[i]) >= m.variable_count() || !seen.insert(ints[i]).second)
            return fail(fmt::format("index list {} names variable {} twice or outside 0..{}", join_ints(ints), ints[i],
                                    m.variable_count() - 1));
      }
      if (r.kind == SlotKind::row) {
        const auto list = m.equation_list(r.equation, QEL_METHOD_VARIABLE_INDICES);
        std::vector<double> row(w.extent / 8);
        std::memcpy(row.data(), w.bytes.data(), row.size() * 8);
        for (std::size_t i = 0; i < row.size(); ++i) {
          const bool named = list && std::find(list->begin(), list->end(), static_cast<std::int32_t>(i)) != list->end();
          // A row has an entry for each variable, and the unnamed ones must be zero in all their
          // bits, so -0.0 fails too. With 4 variables and the list 0, 2, entries 1 and 3 must be
          // +0.0. Without a list, every entry must be.
          if (!named && std::bit_cast<std::uint64_t>(row[i]) != 0)
            return fail(
                fmt::format("entry {} of the row is {}, but equation {}'s index list ({}) does not name variable {}", i,
                            describe_double(row[i]), r.equation, list ? join_ints(*list) : "none", i));
        }
      }
    }
    const std::string line = fmt::format("{}: writes {}", m.name_of(reinterpret_cast<const void*>(r.callback)),
                                         format::counted(first.value_or(0), "byte"));
    // A callback registered in several places gives the same line each time, and it is listed
    // once.
    if (reported.insert(line).second) lines.push_back(line);
  }
  return Outcome::
      passed(fmt::format("{} callbacks, {} cases each: constant extents as their slots imply, canaries intact",
                         m.registrations().size(), CaseStream(m, c).size()),
             lines);
}

// ---- inputs

// The fill values the inputs check swaps in: zero, NaN, huge, ordinary.
constexpr double input_alternatives[] = {0.0, std::numeric_limits<double>::quiet_NaN(), 1e300, -3.25};
constexpr std::size_t alternative_count = std::size(input_alternatives);
constexpr std::uint64_t inputs_seed_mix = 0x5bd1e995u;

// What a callback may read: its equation's index list, or for group
// callbacks the group's list.
std::set<std::size_t> allowed_variables(const ModuleHarness& m, const Registration& r) {
  std::set<std::size_t> allowed;
  // A negative equation number marks a group callback. Negative list entries are skipped as the
  // end mark, and a missing list leaves the set empty, so that any dependence on a variable then
  // fails the check.
  const int slot = r.equation < 0 ? int{QEL_GROUP_METHOD_INDEX_LIST} : int{QEL_METHOD_VARIABLE_INDICES};
  if (auto list = m.equation_list(r.equation, slot))
    for (auto i : *list)
      if (i >= 0) allowed.insert(static_cast<std::size_t>(i));
  return allowed;
}

// Positions within the variables, block and integers of Inputs that were seen to change a
// callback's output, gathered over all its cases.
struct Dependencies {
  std::set<std::size_t> variables, block, integers;
};

// Fills every variable the list does not name two other ways; the output must
// not change. The failure names the variable that matters, when one alone does.
std::optional<std::string> undeclared_read(const Registration& r, const std::set<std::size_t>& allowed,
                                           const Inputs& base, const std::vector<unsigned char>& reference,
                                           std::mt19937_64& rng) {
  const std::string list = fmt::format("{}", fmt::join(allowed, ", "));
  const std::string whose = r.equation < 0 ? "the group's list" : fmt::format("equation {}'s index list", r.equation);
  for (int fill = 0; fill < 2; ++fill) {
    // The first fill is random. The second goes round the alternatives by position: variable 0
    // gets NaN, 1 gets 1e300, 2 gets -3.25, 3 gets 0. Neighbours thus differ, and extreme values
    // show reads that an ordinary number may hide.
    Inputs other = base;
    for (std::size_t i = 0; i < other.variables.size(); ++i)
      if (!allowed.contains(i))
        other.variables[i] = fill == 0 ? random_double(rng) : input_alternatives[(i + 1) % alternative_count];
    // A callback that keeps to its list costs just two calls per case; the search one variable at
    // a time runs only after a difference.
    if (output_of(r.callback, other) == reference) continue;
    for (std::size_t i = 0; i < other.variables.size(); ++i) {
      if (allowed.contains(i)) continue;
      Inputs one = base;
      one.variables[i] = other.variables[i];
      const auto changed = output_of(r.callback, one);
      if (changed != reference)
        return fmt::format("{} reads variable {}, which {} ({}) does not name: x[{}] = {} instead of {} changed {}",
                           r.where, i, whose, list.empty() ? "empty" : list, i, describe_double(one.variables[i]),
                           describe_double(base.variables[i]), first_byte_difference(changed, reference));
    }
    // Reached when no single change shows the effect. A flag for x[1] > 5 and x[4] > 5 can stay 0
    // when either one is raised alone, yet turn 1 when both are.
    return fmt::format("{} depends on variables that {} ({}) does not name", r.where, whose, list);
  }
  return std::nullopt;
}

// Adds the named variables, block positions and integers the output at
// `base` depends on.
void add_dependencies(const Registration& r, const std::set<std::size_t>& allowed, const Inputs& base,
                      const std::vector<unsigned char>& reference, Dependencies& deps) {
  // Tries each position with each alternative and stops at the first that changes the output.
  // Positions found in an earlier case are skipped, so later cases cost less. A position missing
  // from the set merely had no effect in the cases tried.
  auto probe_each = [&](const auto& values, std::set<std::size_t>& into, auto replace) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (into.contains(i)) continue;
      for (std::size_t a = 0; a < alternative_count && !into.contains(i); ++a) {
        Inputs one = base;
        replace(one, i, a);
        if (output_of(r.callback, one) != reference) into.insert(i);
      }
    }
  };
  probe_each(base.variables, deps.variables, [&](Inputs& in, std::size_t i, std::size_t a) {
    // A variable outside the list is left as it was, so the output matches the reference and
    // nothing is recorded; undeclared_read() has already dealt with those.
    if (allowed.contains(i)) in.variables[i] = input_alternatives[a];
  });
  probe_each(base.block, deps.block,
             [&](Inputs& in, std::size_t i, std::size_t a) { in.block[i] = input_alternatives[a]; });
  probe_each(base.integers, deps.integers, [&](Inputs& in, std::size_t i, std::size_t a) {
    const auto alternative = static_cast<std::int32_t>(a);
    // An integer that is 0 is tried as 0, 1, 2 and 3, where the first changes nothing. Any other
    // value, say 5, is tried only as 0.
    in.integers[i] = a == 0 ? 0 : in.integers[i] == 0 ? alternative : 0;
  });
}

std::string dependency_line(const ModuleHarness& m, qel_callback_fn* f, const Dependencies& d) {
  std::vector<std::string> parts;
  parts.push_back(d.variables.empty() ? "no variable" : fmt::format("variables {}", fmt::join(d.variables, ", ")));
  if (!d.block.empty()) {
    std::vector<std::string> named;
    // Positions beyond the parameter names are given by number alone.
    for (auto i : d.block)
      named.push_back(i < m.parameter_names().size() ? fmt::format("{} ({})", i, m.parameter_names()[i])
                                                     : std::to_string(i));
    parts.push_back(fmt::format("block positions {}", fmt::join(named, ", ")));
  } else {
    parts.push_back("no block position");
  }
  if (!d.integers.empty()) parts.push_back(fmt::format("integer element {}", fmt::join(d.integers, ", ")));
  return fmt::format("{}: {}", m.name_of(reinterpret_cast<const void*>(f)), fmt::join(parts, "; "));
}

Outcome inputs(const CheckContext& c) {
  const ModuleHarness m(c.module);
  host::host().reset();
  const host::RecordingPaused paused;
  // Mixing the seed keeps the fill values from repeating the sequence that CaseStream draws from
  // the plain seed, which could put a base value back in its own place.
  std::mt19937_64 rng(c.seed ^ inputs_seed_mix);

  std::map<qel_callback_fn*, Dependencies> found;
  // The map sorts by address, which can change from load to load, so the report follows this list
  // of first appearances instead. A callback registered twice shares one entry, and its
  // dependencies add up.
  std::vector<qel_callback_fn*> order;
  std::size_t part = 0;
  for (const auto& r : m.registrations()) {
    const auto allowed = allowed_variables(m, r);
    if (!found.contains(r.callback)) order.push_back(r.callback);
    auto& deps = found[r.callback];
    CaseStream cases(m, c, part++, m.registrations().size());
    while (const Inputs* in = cases.next()) {
      const Inputs& base = *in;
      const auto reference = output_of(r.callback, base);
      // Must come before add_dependencies(), which looks only at declared variables and so relies
      // on the others having no effect.
      if (auto failure = undeclared_read(r, allowed, base, reference, rng)) return Outcome::failed(*failure);
      add_dependencies(r, allowed, base, reference, deps);
    }
  }

  std::vector<std::string> lines;
  for (auto* f : order) lines.push_back(dependency_line(m, f, found[f]));
  return Outcome::passed(fmt::format("{} callbacks read only the variables of their index lists ({} cases)",
                                     m.registrations().size(), CaseStream(m, c).size()),
                         lines);
}

// ---- reentrancy

Outcome reentrancy(const CheckContext& c) {
  const ModuleHarness m(c.module);
  host::host().reset();
  const host::RecordingPaused paused;
  const auto& regs = m.registrations();
  // One thread would overlap with nothing, so a setting of 1 still runs 2.
  const int threads = std::max(c.threads, 2);
  struct Mismatch {
    std::size_t case_index, reg;
    std::vector<unsigned char> got;
  };
  // A chunk of cases at a time: their outputs on one thread first, then
  // every thread through the chunk at once.
  CaseStream stream(m, c);
  for (std::size_t offset = 0;;) {
    const auto cases = stream.next_chunk(reentrancy_chunk);
    if (cases.empty()) break;
    std::vector<std::vector<std::vector<unsigned char>>> single(cases.size());
    // single[k][i] is the reference for case k and registration i. It is complete before any
    // thread starts and only read afterwards, so the threads share it without a lock.
    for (std::size_t k = 0; k < cases.size(); ++k)
      for (const auto& r : regs) single[k].push_back(output_of(r.callback, cases[k]));
    // One slot per thread, written by that thread alone and read after the join, so no lock is
    // needed. Each keeps its first mismatch only.
    std::vector<std::optional<Mismatch>> mismatches(static_cast<std::size_t>(threads));
    // Holds every thread back until all have arrived; otherwise the first could finish its cases
    // before the last one starts.
    std::latch start(threads);
    std::atomic<bool> abandoned{false};
    std::vector<std::thread> pool;
    // With the room set aside, emplace_back has nothing to reallocate, so pool.size() is exactly
    // the number of threads started when one fails to start.
    pool.reserve(static_cast<std::size_t>(threads));
    const auto start_thread = [&](int t) {
      pool.emplace_back([&, t] {
        start.arrive_and_wait();
        if (abandoned.load()) return;
        // Each thread runs the cases in its own order, so that different
        // callbacks overlap.
        for (std::size_t n = 0; n < cases.size(); ++n) {
          // With 10 cases, thread 0 begins at case 0 and thread 1 at case 7, going on with 8, 9,
          // 0. The modulo is never by zero, as an empty chunk has already ended the loop.
          const std::size_t k = (n + static_cast<std::size_t>(t) * 7) % cases.size();
          for (std::size_t i = 0; i < regs.size(); ++i) {
            auto out = output_of(regs[i].callback, cases[k]);
            if (out != single[k][i] && !mismatches[static_cast<std::size_t>(t)])
              mismatches[static_cast<std::size_t>(t)] = Mismatch{k, i, out};
          }
        }
      });
    };
    try {
      for (int t = 0; t < threads; ++t) start_thread(t);
    } catch (const std::system_error&) {
      // No thread (its stack) within the child's limits: the ones started
      // are let go and joined; the run is out of memory, not failed.
      abandoned.store(true);
      // Arrives on behalf of the missing threads: with 2 of 4 started, it counts down 2. Without
      // this the started ones would wait for ever and the joins would hang. `abandoned` is set
      // first, so they see it as soon as they are released.
      start.count_down(threads - static_cast<int>(pool.size()));
      for (auto& th : pool) th.join();
      throw std::bad_alloc();
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t)
      if (const auto& mm = mismatches[static_cast<std::size_t>(t)])
        return Outcome::failed(fmt::format("{} on thread {} of {}, case {}: {}", regs[mm->reg].where, t, threads,
                                           offset + mm->case_index,
                                           first_byte_difference(mm->got, single[mm->case_index][mm->reg])));
    // Turns a position in the chunk into a case number of the whole run: position 5 of the second
    // chunk is case 1029.
    offset += cases.size();
  }
  return Outcome::passed(fmt::format("{} threads, {} callbacks x {} cases at once: the same bits as one thread",
                                     threads, regs.size(), stream.size()));
}

// ---- determinism

// A copy of a file in memory (memfd_create), named by /proc/self/fd/N, for as
// long as the object lives. Throws std::runtime_error when the file cannot be
// read or the copy made.
class MemoryCopy {
 public:
  explicit MemoryCopy(const std::filesystem::path& file) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    fd_ = ::memfd_create(file.filename().c_str(), MFD_CLOEXEC);
    if (fd_ < 0) {
      // Saved before close(), which may itself change errno.
      const int e = errno;
      ::close(in);
      throw std::runtime_error(std::string("cannot make a memory file for the second load: ") + std::strerror(e));
    }
    // Only the data: the holes of a sparse file stay holes.
    struct stat st {};
    // Setting the full size first makes every range not copied below read as zeros, just as the
    // holes do in the source.
    bool ok = ::fstat(in, &st) == 0 && ::ftruncate(fd_, st.st_size) == 0;
    for (off_t at = 0; ok && at < st.st_size;) {
      off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
      if (data < 0) data = at;                // no SEEK_DATA here: copy all
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = st.st_size;
      // sendfile reads at `from` but writes at the descriptor's own position, which therefore has
      // to be moved past any hole first.
      ok = ::lseek(fd_, data, SEEK_SET) == data;
      for (off_t from = data; ok && from < hole;) {
        // May copy less than asked; it advances `from` by what it copied, and the loop goes on
        // from there. A return of 0 before the hole is reached counts as failure.
        const ssize_t n = ::sendfile(fd_, in, &from, static_cast<std::size_t>(hole - from));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
      }
      // In a 12 KiB file with data at 0 to 4096 and 8192 to 12288, the first round ends here at
      // 4096, and the second finds data at 8192 and finishes at the file's size.
      at = hole;
    }
    const int e = errno;
    ::close(in);
    // The destructor does not run for a constructor that throws, so the descriptor is closed by
    // hand.
    if (!ok) {
      ::close(fd_);
      throw std::runtime_error("cannot copy " + file.string() + " for the second load: " + std::strerror(e));
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryCopy() { ::close(fd_); }
  // A second owner would close the same descriptor twice.
  MemoryCopy(const MemoryCopy&) = delete;
  MemoryCopy& operator=(const MemoryCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

Outcome determinism(const CheckContext& c) {
  // A second, separate load needs another file: the loader would hand back
  // the same object for the same file. The copy is a memory file, so that
  // nothing is left on disk whatever happens and a full TMPDIR changes nothing.
  const MemoryCopy copy(c.module);
  const ModuleHarness first(c.module);
  // Declared after `copy`, so it is destroyed first, while the descriptor behind its path is still
  // open.
  const ModuleHarness second(copy.path());
  host::host().reset();
  const host::RecordingPaused paused;
  // One entry address for both would mean that the loader returned a single object, and comparing
  // it with itself would prove nothing.
  if (first.module().entry() == second.module().entry())
    return Outcome::failed("the second load is not a separate one");
  const auto& a = first.registrations();
  const auto& b = second.registrations();
  // The callbacks are paired by position below, so the counts must agree first.
  if (a.size() != b.size())
    return Outcome::failed(fmt::format("the two loads declare {} and {} callbacks", a.size(), b.size()));
  CaseStream cases(first, c);
  for (std::size_t k = 0; const Inputs* in = cases.next(); ++k)
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto x = output_of(a[i].callback, *in);
      const auto y = output_of(b[i].callback, *in);
      if (x != y)
        return Outcome::failed(fmt::format("{} gives other bits in the second load on case {}: {}", a[i].where, k,
                                           first_byte_difference(y, x)));
    }
  return Outcome::passed(
      fmt::format("{} callbacks x {} seeded cases: the same bits from two separate loads", a.size(), cases.size()));
}

}  // namespace

void add_behaviour_checks(std::vector<Check>& out) {
  // The order here is the run order within this family.
  out.push_back({"globals.read-only",
                 "With the module's writable-after-load pages made read-only, entry, builder, setup, every callback "
                 "and cleanup run without a write.",
                 global_writes});
  out.push_back({"outputs.extent",
                 "Every callback writes the same number of bytes on every call, as many as its slot and index lists "
                 "imply, with the canaries before and after its buffer intact.",
                 outputs});
  out.push_back(
      {"inputs.declared-variables",
       "Every callback's output depends only on the variables its equation's (or the group's) index list names.",
       inputs});
  out.push_back({"reentrancy.threads",
                 "Threads evaluating every callback at once on separate buffers give the same bits as one thread.",
                 reentrancy});
  out.push_back({"determinism.two-loads",
                 "Seeded random inputs give the same bits from two separate loads of the module.", determinism});
}

const std::vector<Check>& all_checks() {
  // Built once, on the first call, and not changed afterwards, so pointers to its elements, such
  // as those RunOptions::checks holds, stay valid.
  static const std::vector<Check> checks = [] {
    std::vector<Check> out;
    add_elf_checks(out);
    add_protocol_checks(out);
    add_memory_checks(out);
    add_fp_checks(out);
    add_behaviour_checks(out);
    return out;
  }();
  return checks;
}

}  // namespace vorsa::check
