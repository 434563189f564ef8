#include "side.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "contain.h"
#include "declaration.h"
#include "fault_guard.h"
#include "format.h"
#include "host.h"
#include "loader.h"
#include "probe.h"

namespace vorsa::compare {

namespace {

using host::Arg;
using host::Call;
using host::Op;

// The canary of the digests' buffers; the outputs in full come from the
// stand-in host's canary probing.
constexpr unsigned char canary_a = 0xA5;
// Records and strings are read from the module's memory up to these sizes.
constexpr std::size_t max_records = 64;
constexpr std::size_t max_text = 4096;
// An index outside 0 to 4095 is never used to read the table; the line then says just "table"
// beside the index.
constexpr int max_range_index = 4096;
// A larger block leaves the run's block text empty, just as a null block does; its size still
// shows in the tox_calloc line.
constexpr std::size_t max_block_shown = 4096;

// Two lower-case digits a byte, so {0x0f, 0xa0} gives "0fa0"; bytes_of_hex reads it back.
std::string hex_bytes(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Expects the text hex_bytes writes: the length is halved, so an odd last digit would be dropped,
// and std::stoul throws on a pair that does not start as a number.
std::vector<unsigned char> bytes_of_hex(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

// A text in double quotes, bytes that are not UTF-8 as \xHH.
std::string text_quoted(std::string_view text) { return "\"" + format::utf8_or_escaped(text) + "\""; }

// A null pointer gives the bare word null, while a text that reads null comes out in quotes, so
// the two stay apart. The length is bounded by max_text, so a text with no terminator within it is
// cut there.
std::string text_at(const char* text) {
  if (!text) return "null";
  return text_quoted(std::string_view(text, strnlen(text, max_text)));
}

// A range without a name is spelled out here instead of going to format_range. The reserved field
// is added only when it is not zero, so that an unusual value shows up as a difference.
std::string range_text(const source_range& r) {
  std::string out = r.qualified_name
                        ? format::format_range(r)
                        : fmt::format("null:{}:{}-{}:{}", r.begin_line, r.begin_column, r.end_line, r.end_column);
  if (r.reserved != 0) out += fmt::format(" reserved {}", r.reserved);
  return out;
}

std::string record_text(const assert_record& r) {
  return fmt::format("{{{}, {}, {}, {}, {}, {}, message {}, identifier {}}}", text_at(r.word0), r.word1, r.word2,
                     text_at(r.word3), text_at(r.word4), r.word5, text_at(r.message), text_at(r.identifier));
}

// Names the handles a builder is given and gets back, by what they are.
class HandleNames {
 public:
  // The handle the builder is given is known from the start; the others are added by name() as the
  // calls that return them are read, so the calls must be read in order.
  explicit HandleNames(std::uint64_t builder) { names_[builder] = "builder"; }
  std::string operator()(const Arg& a) const {
    if (a.value == 0) return "null";
    auto it = names_.find(a.value);
    return it == names_.end() ? "unknown handle" : it->second;
  }
  // Null and absent results are not entered. A value that is returned again takes the newer name.
  void name(std::optional<std::uint64_t> value, std::string what) {
    if (value && *value) names_[*value] = std::move(what);
  }

 private:
  std::map<std::uint64_t, std::string> names_;
};

// Tells only whether a pointer is null: its address would mean nothing in a comparison between two
// processes.
std::string present(const Arg& a, std::string_view what) { return a.value ? std::string(what) : "null"; }

// The records of a constant table, read from the module: "[a, b]", or
// "null" for a null table.
template <typename Record>
std::string table_text(const Arg& table, std::uint64_t count, std::string (*text)(const Record&)) {
  // The count comes from the module, so at most max_records records are read. The caller prints
  // the full count as well, so tables of 70 and 80 records still give different lines even if
  // their first 64 agree.
  if (!table.value) return "null";
  const auto* records = static_cast<const Record*>(table.as_pointer());
  std::string out = "[";
  for (std::size_t i = 0; i < std::min<std::uint64_t>(count, max_records); ++i)
    out += (i ? ", " : "") + text(records[i]);
  return out + "]";
}

// Writes one recorded call as a line and, for the two calls that create something, names the
// result for the lines after it. The two counters belong to the caller and run through the whole
// declaration.
std::string declaration_line(const Call& c, HandleNames& names, int& groups, int& equations) {
  const auto& a = c.args;
  const std::string op(host::op_name(c.op));
  switch (c.op) {
    case Op::builder_add_group: {
      // The first group is plain "group", the next "group 1", then "group 2". The counter also
      // moves on when the host returned null, so the numbers follow the calls and not the handles.
      const std::string self = groups++ ? fmt::format("group {}", groups - 1) : "group";
      const std::string line = fmt::format("{}({}) -> {}", op, names(a[0]), c.result.value_or(0) ? self : "null");
      names.name(c.result, self);
      return line;
    }
    case Op::group_add_equation: {
      // Equations are numbered from 0 across all groups, in the order of the calls.
      const std::string self = fmt::format("equation {}", equations++);
      const std::string line = fmt::format("{}({}) -> {}", op, names(a[0]), c.result.value_or(0) ? self : "null");
      names.name(c.result, self);
      return line;
    }
    case Op::group_set_zc_ranges:
      return fmt::format("{}({}, {}, {}, {}, {})", op, names(a[0]), present(a[1], "list"), a[2].value,
                         present(a[3], "list"), a[4].value);
    case Op::group_set_assert_info:
      return fmt::format("{}({}, {}, {}, {}, {})", op, names(a[0]),
                         table_text<source_range>(a[1], a[2].value, range_text), a[2].value,
                         table_text<assert_record>(a[3], a[4].value, record_text), a[4].value);
    case Op::eqn_add_range: {
      const auto index = a[2].as_integer();
      std::string entry = present(a[1], "table");
      // The entry is read from the module's memory only when the table is not null and the index
      // is within bounds; as_integer may give a negative index, which must not reach the
      // subscript.
      if (a[1].value && index >= 0 && index < max_range_index)
        entry = "table entry " + range_text(static_cast<const source_range*>(a[1].as_pointer())[index]);
      return fmt::format("{}({}, {}, {})", op, names(a[0]), entry, index);
    }
    case Op::eqn_set_switched_linear:
      return fmt::format("{}({}, {})", op, names(a[0]), a[1].as_integer());
    case Op::eqn_set_method:
    case Op::eqn_set_param_method:
    case Op::group_set_method:
      return fmt::format("{}({}, {}, {})", op, names(a[0]), a[1].as_integer(), present(a[2], "callback"));
    case Op::group_set_method_size:
      return fmt::format("{}({}, {}, {})", op, names(a[0]), a[1].as_integer(), a[2].as_integer());
    case Op::group_set_setup_cleanup_fcn:
      return fmt::format("{}({}, {}, {})", op, names(a[0]), present(a[1], "setup"), present(a[2], "cleanup"));
    case Op::eqn_get_parameter:
      return fmt::format("{}({}, {})", op, names(a[0]), text_quoted(c.text));
    case Op::calloc:
      return fmt::format("{}({}, {})", op, a[0].value, a[1].value);
    case Op::free:
      return fmt::format("{}({})", op, present(a[0], "pointer"));
    case Op::is_finite:
      return op;
  }
  return op;
}

// The builder's calls, one line each, and what it returned.
std::vector<std::string> declaration_lines(const host::Declaration& d) {
  // Naming starts afresh for each declaration. The last line uses the same names, so it tells
  // whether the builder returned its own handle, a group, null or something the host never gave
  // it.
  HandleNames names(reinterpret_cast<std::uint64_t>(d.builder_handle));
  int groups = 0, equations = 0;
  std::vector<std::string> lines;
  for (const auto& c : d.calls) lines.push_back(declaration_line(c, names, groups, equations));
  lines.push_back("the builder returned " +
                  names(Arg{host::ArgKind::handle, reinterpret_cast<std::uint64_t>(d.returned)}));
  return lines;
}

std::vector<std::string> entry_lines(const host::Module& module) {
  // The host's record is larger than the module's view of it; every byte
  // the entry point changes outside the builder's slot is reported, runs of
  // them as one line.
  host::host().clear_calls();
  // The call list is cleared before and after the entry point, so the lines below show its calls
  // alone and the builder's calls that follow start from an empty list.
  const auto record = module.run_entry(canary_a);
  std::vector<std::string> lines;
  for (const auto& c : host::host().calls()) lines.push_back(fmt::format("kazFunction called {}", host::op_name(c.op)));
  host::host().clear_calls();
  const auto written = record.written_outside_builder();
  // Joins neighbouring offsets: k is the start of a run and end is one past its last element.
  // Offsets 8, 9, 10 and 20 give "bytes 8 to 10" and then "byte 20".
  for (std::size_t k = 0; k < written.size();) {
    std::size_t end = k + 1;
    while (end < written.size() && written[end] == written[end - 1] + 1) ++end;
    lines.push_back(end == k + 1
                        ? fmt::format("kazFunction wrote byte {} of its record", written[k])
                        : fmt::format("kazFunction wrote bytes {} to {} of its record", written[k], written[end - 1]));
    k = end;
  }
  lines.push_back(record.builder() ? "kazFunction stored a builder" : "kazFunction stored null as the builder");
  return lines;
}

// A fault as both sides can share it: the signal, and whether the address
// was near null, never the address itself.
std::string fault_text(std::string_view who, const contain::Fault& f) {
  // Only addresses below 65536 count as near null, so a write through a null block at offset 16 is
  // reported that way, while other addresses are left out because they can change from run to run.
  return fmt::format("{} faulted with {}{}", who, contain::signal_name(f.signal),
                     f.address < 65536 ? " at an address near null" : "");
}

// Runs setup and then cleanup with one set of parameters, each guarded against faults, and writes
// down what the host saw. A module without a setup gives an empty run, and its cleanup is not
// called either.
SetupRun run_setup(const host::Declaration& d, const host::ParameterSet& set, bool failing) {
  SetupRun run;
  if (!d.setup) return run;
  host::host().clear_calls();
  if (failing) host::host().fail_callocs(1);
  void* block = nullptr;
  const auto setup_fault = contain::run_guarded([&] {
    const host::InPhase in_setup(host::Phase::setup);
    block = d.setup(set.handle());
  });
  // Done whether setup returned or faulted, so that the failure does not carry over into cleanup
  // or the next run.
  host::host().fail_callocs(0);
  auto calls = host::host().calls();
  // Blocks are named by the order in which tox_calloc gave them. The map serves both calls of add
  // below, so a tox_free in cleanup can be traced to the block setup got.
  std::map<std::uint64_t, std::string> blocks;
  std::optional<std::size_t> block_size;
  auto pointer = [&](std::uint64_t p) -> std::string {
    if (!p) return "null";
    auto it = blocks.find(p);
    return it == blocks.end() ? "a pointer tox_calloc did not give" : it->second;
  };
  // Sorts the calls: parameter names go to run.names in the order asked, repeats included, and the
  // others become lines in run.calls. tox_is_finite calls are passed over.
  auto add = [&](const std::vector<Call>& list) {
    for (const auto& c : list) {
      if (c.op == Op::eqn_get_parameter) {
        run.names.push_back(c.text);
        if (c.args[0].value != reinterpret_cast<std::uint64_t>(set.handle()))
          run.calls.push_back("a lookup with another handle than setup's");
      } else if (c.op == Op::calloc) {
        const std::string name = fmt::format("block {}", blocks.size());
        const std::uint64_t size = c.args[0].value * c.args[1].value;
        if (c.result.value_or(0)) {
          blocks[*c.result] = name;
          // The size of the returned block is known only if setup returned exactly what a
          // tox_calloc gave. A call tox_calloc(3, 8) makes it 24, which gives 48 hex digits below;
          // for a pointer from elsewhere it stays unset and the contents are not read.
          if (!block_size && reinterpret_cast<std::uint64_t>(block) == *c.result) block_size = size;
        }
        run.calls.push_back(fmt::format("tox_calloc({}, {}) -> {}", c.args[0].value, c.args[1].value,
                                        c.result.value_or(0) ? name : "null"));
      } else if (c.op == Op::free) {
        run.calls.push_back(fmt::format("tox_free({})", pointer(c.args[0].value)));
      } else if (c.op != Op::is_finite) {
        run.calls.push_back(std::string(host::op_name(c.op)) + " during setup or cleanup");
      }
    }
  };
  add(calls);
  // After a fault setup has returned no block, so there is nothing to show and nothing to hand to
  // cleanup.
  if (setup_fault) {
    run.calls.push_back(fault_text("setup", *setup_fault));
    return run;
  }
  run.calls.push_back("setup returned " + pointer(reinterpret_cast<std::uint64_t>(block)));
  // The contents must be copied before cleanup runs, since cleanup may free the block.
  if (block && block_size && *block_size <= max_block_shown) {
    run.block = hex_bytes(static_cast<const unsigned char*>(block), *block_size);
  }
  // Without this, the second add would list setup's calls again.
  host::host().clear_calls();
  std::optional<contain::Fault> cleanup_fault;
  if (d.cleanup)
    cleanup_fault = contain::run_guarded([&] {
      const host::InPhase in_cleanup(host::Phase::cleanup);
      d.cleanup(block);
    });
  add(host::host().calls());
  if (cleanup_fault) run.calls.push_back(fault_text("cleanup", *cleanup_fault));
  host::host().clear_calls();
  return run;
}

// Each key in `keys` has an entry in `by_key`, and that entry is never null; the vector keeps the
// order, the map serves the lookups.
struct Callbacks {
  std::vector<CallbackKey> keys;
  std::map<CallbackKey, qel_callback_fn*> by_key;
};

// Every place a callback is registered at, in registration order, with the
// callback the host would call there (the last registered).
Callbacks callbacks_of(const host::Declaration& d) {
  Callbacks out;
  auto add = [&](CallbackKey key) {
    // callback_at decides which function holds the place, so a slot registered twice is listed
    // once, at its first position. Places that hold null are left out.
    qel_callback_fn* f = d.callback_at(key.equation, key.slot, key.param);
    if (!f || out.by_key.contains(key)) return;
    out.keys.push_back(key);
    out.by_key[key] = f;
  };
  for (std::size_t e = 0; e < d.equations.size(); ++e) {
    for (const auto& m : d.equations[e].param_methods) add({static_cast<int>(e), true, m.slot});
    for (const auto& m : d.equations[e].methods) add({static_cast<int>(e), false, m.slot});
  }
  // Equation -1 stands for the group's own slots; key_name and described test for a negative
  // equation to tell them apart.
  for (const auto& g : d.group_slots) add({-1, false, g.slot});
  return out;
}

// The caller reports the callback phase (Evaluator::digest says how); the
// floating-point state is kept here, for each call.
void call(qel_callback_fn* f, const Case& c, unsigned char* out) {
  const method_input input = host::lay_out_input(c.variables, c.integers, c.block.data());
  const host::FpControlKept kept;
  f(&input, out);
}

// The role the declaration model found for the callback at `key`.
const declaration::Callback* described(const declaration::Description& d, const CallbackKey& key) {
  // Searches to the end instead of stopping at the first match, so that a slot registered twice
  // gets the description of the last registration.
  auto last_at = [&](const auto& list) -> const declaration::Callback* {
    const declaration::Callback* found = nullptr;
    for (const auto& c : list)
      if (c.slot == key.slot) found = &c;
    return found;
  };
  if (key.equation < 0) return last_at(d.group_slots);
  if (static_cast<std::size_t>(key.equation) >= d.equations.size()) return nullptr;
  const auto& e = d.equations[static_cast<std::size_t>(key.equation)];
  return key.param ? last_at(e.param_methods) : last_at(e.methods);
}

// Decides whether the words a callback writes may be read as doubles. For other roles a word that
// happens to look like a NaN must keep its exact bits.
bool role_writes_doubles(declaration::Role role) {
  using declaration::Role;
  return role == Role::residual || role == Role::constant || role == Role::row || role == Role::derivatives;
}

// The order of the words matters, so the same digests in another order give another result. For a
// given h, each step can be undone, so two different words never give the same value.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

// Odd multipliers, one per word position of an output.
const std::vector<std::uint64_t>& word_weights() {
  static const std::vector<std::uint64_t> weights = [] {
    // One weight for each 8-byte word of the probe buffer and a few to spare; digest_of does not
    // check the bound. The values come from fixed constants, because the sums of two processes are
    // compared. Being odd, a weight can be undone modulo 2^64, so a change in a single word always
    // changes the sum.
    std::vector<std::uint64_t> w(host::probe_buffer_size / 8 + 8);
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (auto& x : w) x = (h = mix(h, 0x13198a2e03707344ull)) | 1;
    return w;
  }();
  return weights;
}

// A sum of the words, each times the weight of its position: the products
// do not wait for each other, unlike a chain of mixes. `nan_alike` is the
// same sum with every NaN word read as one NaN.
struct OutputDigest {
  std::uint64_t exact = 0, nan_alike = 0;
};

constexpr std::uint64_t canonical_nan = 0x7ff8000000000000ull;

// Sums whole 8-byte words, so `size` should be a multiple of 8 for each byte to count. When
// `doubles` is false both sums are equal.
OutputDigest digest_of(const unsigned char* bytes, std::size_t size, bool doubles) {
  const std::uint64_t* weights = word_weights().data();
  OutputDigest h;
  for (std::size_t i = 0; i < size / 8; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * i, 8);
    h.exact += w * weights[i];
    // With the sign bit cleared, a NaN is anything above the pattern of infinity:
    // 0xfff8000000000001 becomes 0x7ff8000000000001 and counts, while 0xfff0000000000000, minus
    // infinity, becomes the limit itself and does not.
    const bool nan = doubles && (w & ~(std::uint64_t{1} << 63)) > 0x7ff0000000000000ull;
    h.nan_alike += (nan ? canonical_nan : w) * weights[i];
  }
  return h;
}

// The module comes first so that it is destroyed last: the declaration and the callbacks hold
// pointers into it.
struct Loaded {
  host::Module module;
  host::Declaration declaration;
  Callbacks callbacks;
};

Loaded load(const std::filesystem::path& path) {
  auto module = host::Module::open(path);
  host::host().reset();
  auto declaration = module.declare();
  host::host().reset();
  // Recording is needed for the declaration alone. Evaluation runs the callbacks many times and
  // reads only the tox_is_finite counter.
  host::host().set_recording(false);
  auto callbacks = callbacks_of(declaration);
  return {std::move(module), std::move(declaration), std::move(callbacks)};
}

// The plan's callbacks on this side; null where this module has none.
std::vector<qel_callback_fn*> planned(const Loaded& l, const Plan& plan) {
  // Entry i belongs to plan.callbacks[i], and so to plan.room[i] and plan.doubles[i]; a missing
  // callback keeps its place as null so that the indices hold.
  std::vector<qel_callback_fn*> out;
  for (const auto& k : plan.callbacks) {
    auto it = l.callbacks.by_key.find(k);
    out.push_back(it == l.callbacks.by_key.end() ? nullptr : it->second);
  }
  return out;
}

nlohmann::json key_json(const CallbackKey& k) {
  return {{"equation", k.equation}, {"param", k.param}, {"slot", k.slot}};
}
CallbackKey key_from_json(const nlohmann::json& j) {
  return {j.at("equation").get<int>(), j.at("param").get<bool>(), j.at("slot").get<int>()};
}

nlohmann::json setup_json(const SetupRun& r) { return {{"calls", r.calls}, {"names", r.names}, {"block", r.block}}; }
SetupRun setup_from_json(const nlohmann::json& j) {
  // Filled by position: the values must stand in the order of SetupRun's members, calls, names,
  // block.
  return {j.at("calls").get<std::vector<std::string>>(), j.at("names").get<std::vector<std::string>>(),
          j.at("block").get<std::string>()};
}

}  // namespace

// Works in place on whole 8-byte words; a shorter tail is left alone. Only a NaN is unequal to
// itself, so infinities and signed zeros keep their bits.
void canonicalise_nans(unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    double v;
    std::memcpy(&v, bytes + i, 8);
    if (v != v) std::memcpy(bytes + i, &canonical_nan, 8);
  }
}

// {0, true, 2} gives "equation 0 param method slot 2" and {-1, false, 3} gives "group method slot
// 3".
std::string key_name(const CallbackKey& key) {
  if (key.equation < 0) return fmt::format("group method slot {}", key.slot);
  return fmt::format("equation {} {}method slot {}", key.equation, key.param ? "param " : "", key.slot);
}

// Keeps recording on, unlike load(), because the lines are made from the recorded calls. The entry
// point runs first, then the builder twice, and the second declaration, with real handles, is the
// one used for the setups and the callbacks.
Survey survey_module(const std::filesystem::path& path) {
  auto module = host::Module::open(path);
  host::host().reset();
  Survey s;
  s.entry = entry_lines(module);
  // A host may hand out null handles; the builder must pass them on.
  host::host().set_null_handles(true);
  s.declaration_null_handles = declaration_lines(module.declare());
  host::host().set_null_handles(false);
  const auto d = module.declare();
  s.declaration = declaration_lines(d);

  // The run without parameters comes first because it finds the names: the sets for the other
  // three runs are built from what setup asked for here.
  const host::ParameterSet none;
  s.no_parameters = run_setup(d, none, false);
  host::ParameterSet all, every_other;
  std::set<std::string> given;
  for (const auto& name : s.no_parameters.names) {
    if (!given.insert(name).second) continue;
    // A signalling NaN with a payload of its own: only a bit-for-bit copy
    // keeps it. Numbered by first appearance, so that a name asked twice
    // leaves the others' values as they are.
    const std::uint64_t bits = 0x7ff4000000000000ull | given.size();
    all.set_bits(name, bits);
    // The size is taken after the insertion, so the first name gets 0x7ff4000000000001 and the
    // second 0x7ff4000000000002. Odd numbers go into this set as well: the first, third and fifth
    // names are given, the second and fourth are missing.
    if (given.size() % 2 == 1) every_other.set_bits(name, bits);
  }
  s.all_parameters = run_setup(d, all, false);
  s.every_other_parameter = run_setup(d, every_other, false);
  // With every parameter supplied, a setup that does not look at what
  // tox_calloc gave writes through null.
  s.failing_calloc = run_setup(d, all, true);

  const host::RecordingPaused quiet;
  const auto description = declaration::describe_declaration(d);
  s.variable_count = description.variable_count;
  for (const auto& k : callbacks_of(d).keys) {
    const auto* c = described(description, k);
    // A callback without a description is still listed, with 0 bytes and not as doubles.
    s.callbacks.push_back({k, c ? c->bytes : 0, c && role_writes_doubles(c->role)});
  }
  return s;
}

namespace {

// Calls the plan's callbacks on one side, each into a canary-filled buffer of
// its room, and sums up what it wrote.
class Evaluator {
 public:
  // loaded_ must be set up before fns_, which is looked up in it; the member order below ensures
  // that. The plan is held by reference and must outlive the Evaluator. One buffer, as wide as the
  // largest room, serves all callbacks.
  Evaluator(const std::filesystem::path& path, const Plan& plan)
      : loaded_(load(path)), plan_(plan), fns_(planned(loaded_, plan)) {
    std::size_t widest = 8;
    for (auto r : plan.room) widest = std::max(widest, r);
    a_.resize(widest);
  }

  std::size_t callbacks() const { return fns_.size(); }
  // To be asked before digest or output, which call the function without a check.
  bool present(std::size_t i) const { return fns_[i] != nullptr; }

  // The digest of callback i's output on case k (`c`); on a special case
  // also of the bytes written, and its tox_is_finite calls into `finite`.
  // The caller holds a host::InPhase for the callbacks: around each digest of
  // a special case, whose canary probing ends in the tool's phase, and
  // around all the digests of a random case, which saves most reports.
  OutputDigest digest(std::size_t i, std::size_t k, const Case& c, std::uint32_t* finite = nullptr) {
    const std::size_t room = plan_.room[i];
    const bool special = k < plan_.special_cases;
    std::memset(a_.data(), canary_a, room);
    const std::uint64_t before = special ? host::host().counters().is_finite_calls : 0;
    call(fns_[i], c, a_.data());
    // Read before the probing below, which runs the callback again and would add to the counter.
    if (finite && special) *finite = static_cast<std::uint32_t>(host::host().counters().is_finite_calls - before);
    // With any_nan the buffer itself is changed before the sum, so the exact digest ignores NaN
    // payloads and signs too.
    if (plan_.any_nan && plan_.doubles[i]) canonicalise_nans(a_.data(), room);
    OutputDigest h = digest_of(a_.data(), room, plan_.doubles[i]);
    if (special) {
      // The sum alone cannot tell a written byte equal to the canary from one left untouched.
      // Mixing in the number of bytes written makes that difference count, at the price of further
      // calls, which is why only special cases get it.
      const std::size_t written = output(i, c).written;
      h = {mix(h.exact, written), mix(h.nan_alike, written)};
    }
    return h;
  }

  // Callback i's output on `c` in full.
  Output output(std::size_t i, const Case& c) {
    const method_input input = host::lay_out_input(c.variables, c.integers, c.block.data());
    auto run = host::probe_canaries(fns_[i], input, plan_.room[i]);
    return {run.written, std::move(run.output)};
  }

 private:
  Loaded loaded_;
  const Plan& plan_;
  std::vector<qel_callback_fn*> fns_;
  std::vector<unsigned char> a_;
};

}  // namespace

// Goes through the cases in order and folds each callback's digest into that of the case's block,
// so a difference can be narrowed down to a block without sending every digest. A callback this
// side lacks keeps zeros throughout.
Digests digest_module(const std::filesystem::path& path, const Plan& plan) {
  Evaluator e(path, plan);
  const std::size_t total = plan.total_cases();
  const Blocks blocks = plan.blocks();
  Digests d;
  d.blocks.assign(e.callbacks(), std::vector<std::uint64_t>(blocks.count(), 0));
  d.nan_blocks = d.blocks;
  d.finite_calls.assign(e.callbacks(), std::vector<std::uint32_t>(plan.special_cases, 0));
  Case c;
  for (std::size_t k = 0; k < total; ++k) {
    contain::report_progress(static_cast<double>(k), static_cast<double>(total));  // for the parent's progress line
    make_case(plan.seed, k, plan.shape, c);
    std::optional<host::InPhase> for_the_case;
    // Random cases share one phase around all callbacks. Special cases leave this empty and enter
    // the phase again for each callback, since the probing in digest ends it.
    if (k >= plan.special_cases) for_the_case.emplace(host::Phase::callback);
    const std::size_t b = k / blocks.per_block;
    for (std::size_t i = 0; i < e.callbacks(); ++i) {
      if (!e.present(i)) continue;
      std::optional<host::InPhase> for_the_call;
      if (!for_the_case) for_the_call.emplace(host::Phase::callback);
      std::uint32_t finite = 0;
      const OutputDigest h = e.digest(i, k, c, &finite);
      // Chained in case order from 0, so both sides must run the same cases with the same blocks
      // for the values to be comparable.
      d.blocks[i][b] = mix(d.blocks[i][b], h.exact);
      d.nan_blocks[i][b] = mix(d.nan_blocks[i][b], h.nan_alike);
      // finite_calls has room for the special cases alone, so the test also keeps the index within
      // bounds.
      if (k < plan.special_cases) d.finite_calls[i][k] = finite;
    }
  }
  return d;
}

std::vector<std::vector<std::uint64_t>> case_digests(const std::filesystem::path& path, const Plan& plan,
                                                     const std::vector<CaseRange>& requests) {
  Evaluator e(path, plan);
  std::vector<std::vector<std::uint64_t>> out;
  Case c;
  for (const auto& r : requests) {
    std::vector<std::uint64_t> digests;
    // A range that reaches past the last case is cut there, and one that starts past it gives an
    // empty list.
    const std::size_t end = std::min(plan.total_cases(), r.end);
    for (std::size_t k = r.begin; k < end; ++k) {
      make_case(plan.seed, k, plan.shape, c);
      const host::InPhase in_callback(host::Phase::callback);
      // The same value digest_module folds into its exact blocks, so comparing the two sides'
      // lists shows which cases made a block differ. A missing callback gives 0 for each case,
      // which keeps the positions in step with the case numbers.
      digests.push_back(e.present(r.callback) ? e.digest(r.callback, k, c).exact : 0);
    }
    out.push_back(std::move(digests));
  }
  return out;
}

std::vector<Output> fetch_outputs(const std::filesystem::path& path, const Plan& plan,
                                  const std::vector<CaseRequest>& requests) {
  Evaluator e(path, plan);
  std::vector<Output> out;
  Case c;
  for (const auto& r : requests) {
    make_case(plan.seed, r.case_index, plan.shape, c);
    // A missing callback gives an empty output, so that result i still answers request i.
    out.push_back(e.present(r.callback) ? e.output(r.callback, c) : Output{});
  }
  return out;
}

nlohmann::json to_json(const Survey& s) {
  nlohmann::json callbacks = nlohmann::json::array();
  for (const auto& c : s.callbacks)
    callbacks.push_back({{"key", key_json(c.key)}, {"written", c.written}, {"doubles", c.doubles}});
  return {{"entry", s.entry},
          {"declaration", s.declaration},
          {"declaration_null_handles", s.declaration_null_handles},
          {"no_parameters", setup_json(s.no_parameters)},
          {"all_parameters", setup_json(s.all_parameters)},
          {"every_other_parameter", setup_json(s.every_other_parameter)},
          {"failing_calloc", setup_json(s.failing_calloc)},
          {"variable_count", s.variable_count},
          {"callbacks", callbacks}};
}

// Reads the keys to_json writes; at() throws when one is missing, so an incomplete survey is not
// taken for an empty one.
Survey survey_from_json(const nlohmann::json& j) {
  Survey s;
  s.entry = j.at("entry").get<std::vector<std::string>>();
  s.declaration = j.at("declaration").get<std::vector<std::string>>();
  s.declaration_null_handles = j.at("declaration_null_handles").get<std::vector<std::string>>();
  s.no_parameters = setup_from_json(j.at("no_parameters"));
  s.all_parameters = setup_from_json(j.at("all_parameters"));
  s.every_other_parameter = setup_from_json(j.at("every_other_parameter"));
  s.failing_calloc = setup_from_json(j.at("failing_calloc"));
  s.variable_count = j.at("variable_count").get<std::size_t>();
  for (const auto& c : j.at("callbacks"))
    s.callbacks.push_back(
        {key_from_json(c.at("key")), c.at("written").get<std::size_t>(), c.at("doubles").get<bool>()});
  return s;
}

nlohmann::json to_json(const Plan& p) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& k : p.callbacks) keys.push_back(key_json(k));
  // The shape is stored flat as "variables" and "block", and plan_from_json puts it together
  // again. "callbacks", "room" and "doubles" are parallel lists and must keep the same order.
  return {{"seed", p.seed},
          {"variables", p.shape.variables},
          {"block", p.shape.block},
          {"special_cases", p.special_cases},
          {"random_cases", p.random_cases},
          {"callbacks", keys},
          {"room", p.room},
          {"any_nan", p.any_nan},
          {"doubles", p.doubles}};
}

Plan plan_from_json(const nlohmann::json& j) {
  Plan p;
  p.seed = j.at("seed").get<std::uint64_t>();
  p.shape = {j.at("variables").get<std::size_t>(), j.at("block").get<std::size_t>()};
  p.special_cases = j.at("special_cases").get<std::size_t>();
  p.random_cases = j.at("random_cases").get<std::size_t>();
  for (const auto& k : j.at("callbacks")) p.callbacks.push_back(key_from_json(k));
  p.room = j.at("room").get<std::vector<std::size_t>>();
  p.any_nan = j.at("any_nan").get<bool>();
  p.doubles = j.at("doubles").get<std::vector<bool>>();
  return p;
}

nlohmann::json to_json(const Digests& d) {
  return {{"blocks", d.blocks}, {"nan_blocks", d.nan_blocks}, {"finite_calls", d.finite_calls}};
}

Digests digests_from_json(const nlohmann::json& j) {
  // Filled by position, in the order blocks, nan_blocks, finite_calls. The first two have the same
  // type, so swapping them would compile and go unnoticed.
  return {j.at("blocks").get<std::vector<std::vector<std::uint64_t>>>(),
          j.at("nan_blocks").get<std::vector<std::vector<std::uint64_t>>>(),
          j.at("finite_calls").get<std::vector<std::vector<std::uint32_t>>>()};
}

nlohmann::json outputs_to_json(const std::vector<Output>& outputs) {
  nlohmann::json out = nlohmann::json::array();
  // Each output becomes a pair, the number of bytes written and then the bytes in hex, which
  // outputs_from_json reads by position.
  for (const auto& o : outputs) out.push_back({o.written, hex_bytes(o.bytes.data(), o.bytes.size())});
  return out;
}

std::vector<Output> outputs_from_json(const nlohmann::json& j) {
  std::vector<Output> out;
  for (const auto& o : j) out.push_back({o.at(0).get<std::size_t>(), bytes_of_hex(o.at(1).get<std::string>())});
  return out;
}

}  // namespace vorsa::compare
