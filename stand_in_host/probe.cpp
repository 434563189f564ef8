#include "probe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorsa::host {

namespace {

constexpr unsigned char canary_a = 0xA5;
constexpr unsigned char canary_b = 0x5A;

}  // namespace

CanaryRun probe_canaries(qel_callback_fn* callback, const method_input& input, std::size_t room, std::size_t lead) {
  const std::size_t total = lead + room;
  std::vector<unsigned char> a(total, canary_a), b(total, canary_b);
  {
    const InPhase in_callback(Phase::callback);
    {
      const FpControlKept kept;  // the second call starts from the host's state too
      callback(&input, a.data() + lead);
    }
    callback(&input, b.data() + lead);
  }
  CanaryRun run;
  for (std::size_t i = 0; i < lead; ++i)
    if (a[i] != canary_a || b[i] != canary_b) run.touched_before = true;
  // A byte is written when either call changed it. The last one is found
  // from the end, eight bytes at a time over the canaries no call touched
  // (most of the room: callbacks write a few dozen bytes of it).
  const unsigned char* const pa = a.data() + lead;
  const unsigned char* const pb = b.data() + lead;
  const auto touched = [&](std::size_t i) { return pa[i] != canary_a || pb[i] != canary_b; };
  constexpr std::uint64_t every_byte = 0x0101010101010101u;
  std::size_t end = room;
  while (end >= 8) {
    std::uint64_t wa = 0, wb = 0;
    std::memcpy(&wa, pa + end - 8, 8);
    std::memcpy(&wb, pb + end - 8, 8);
    if (wa != canary_a * every_byte || wb != canary_b * every_byte) break;
    end -= 8;
  }
  while (end > 0 && !touched(end - 1)) --end;
  run.written = end;
  for (std::size_t i = 0; i < run.written && run.contiguous; ++i)
    if (!touched(i)) run.contiguous = false;
  run.output.assign(a.begin() + static_cast<std::ptrdiff_t>(lead), a.end());
  return run;
}

WriteProbe probe_write(const Instance& instance, qel_callback_fn* callback, std::span<const double> variables,
                       std::span<const std::int32_t> integers) {
  const CanaryRun run =
      probe_canaries(callback, lay_out_input(variables, integers, instance.block()), probe_buffer_size);
  WriteProbe p;
  p.written = run.written;
  p.contiguous = run.contiguous;
  p.bytes.assign(run.output.begin(), run.output.begin() + static_cast<std::ptrdiff_t>(run.written));
  return p;
}

namespace {

// The probing grid's parameters: 1.5, 1.75, 2.0, ... in the order of `names`.
ParameterSet filled_parameters(const std::vector<std::string>& names) {
  constexpr double first_parameter = 1.5, parameter_step = 0.25;
  ParameterSet set;
  for (std::size_t i = 0; i < names.size(); ++i)
    set.set(names[i], first_parameter + parameter_step * static_cast<double>(i));
  return set;
}

}  // namespace

CallbackProber::CallbackProber(const Declaration& declaration, const std::vector<std::string>& names)
    : filled_(filled_parameters(names)) {
  empty_instance_.emplace(declaration, empty_);
  filled_instance_.emplace(declaration, filled_);
  variables_[0].assign(probe_variables, 0.0);
  variables_[1].resize(probe_variables);
  variables_[2].resize(probe_variables);
  for (std::size_t i = 0; i < probe_variables; ++i) {
    variables_[1][i] = 1.25 + 0.5 * static_cast<double>(i);
    variables_[2][i] = -(0.75 + 0.375 * static_cast<double>(i));
  }
  modes_[0].assign(probe_integers, 0);
  modes_[1].assign(probe_integers, 0);
  modes_[1][0] = 1;
}

std::vector<std::vector<unsigned char>> CallbackProber::outputs_at(const Declaration& declaration,
                                                                   const ParameterSet& parameters) const {
  std::vector<qel_callback_fn*> callbacks;
  for (const auto& e : declaration.equations) {
    for (const auto& m : e.methods) callbacks.push_back(m.callback);
    for (const auto& m : e.param_methods) callbacks.push_back(m.callback);
  }
  for (const auto& g : declaration.group_slots) callbacks.push_back(g.callback);
  const Instance instance(declaration, parameters);
  std::vector<std::vector<unsigned char>> out;
  for (auto* callback : callbacks) {
    if (!callback) continue;
    for (const auto& v : variables_)
      for (const auto& m : modes_) out.push_back(probe_write(instance, callback, v, m).bytes);
  }
  return out;
}

std::vector<std::string> unread_parameters(const Declaration& declaration, const std::vector<std::string>& names) {
  const CallbackProber prober(declaration, names);
  const ParameterSet filled = filled_parameters(names);
  const auto reference = prober.outputs_at(declaration, filled);
  std::vector<std::string> unread;
  for (const auto& name : names) {
    ParameterSet changed = filled;
    changed.set(name, 2.0 * *filled.find(name) + 1.0);
    if (prober.outputs_at(declaration, changed) == reference) unread.push_back(name);
  }
  return unread;
}

CallbackProbe CallbackProber::probe(qel_callback_fn* callback) const {
  CallbackProbe f;
  if (!callback) return f;
  constexpr int parameter_sets = 2, variable_sets = 3, mode_sets = 2;
  // r[p][v][m]: parameters p, variables v, mode m.
  std::array<std::array<std::array<WriteProbe, mode_sets>, variable_sets>, parameter_sets> r;
  const Instance* instances[parameter_sets] = {&*empty_instance_, &*filled_instance_};
  for (int p = 0; p < parameter_sets; ++p)
    for (int v = 0; v < variable_sets; ++v)
      for (int m = 0; m < mode_sets; ++m) {
        WriteProbe& w = r[p][v][m];
        w = probe_write(*instances[p], callback, variables_[v], modes_[m]);
        f.contiguous = f.contiguous && w.contiguous;
        f.same_size = f.same_size && w.written == r[0][0][0].written;
        f.bytes = std::max(f.bytes, w.written);
        const auto ints = int32s_of(w);
        if (ints.size() != 1 || (ints[0] != 0 && ints[0] != 1)) f.zero_or_one = false;
      }
  auto same = [](const WriteProbe& a, const WriteProbe& b) { return a.written == b.written && a.bytes == b.bytes; };
  for (int p = 0; p < parameter_sets; ++p)
    for (int v = 0; v < variable_sets; ++v)
      for (int m = 0; m < mode_sets; ++m) {
        if (!same(r[p][v][m], r[p][0][m])) f.on_variables = true;
        if (!same(r[p][v][m], r[0][v][m])) f.on_parameters = true;
        if (!same(r[p][v][m], r[p][v][0])) f.on_mode = true;
      }
  f.sample = r[1][0][0];
  return f;
}

std::vector<std::int32_t> int32s_of(const WriteProbe& probe) {
  std::vector<std::int32_t> out(probe.bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), probe.bytes.data(), out.size() * 4);
  return out;
}

std::vector<std::int32_t> index_list_of(const WriteProbe& probe) {
  const auto ints = int32s_of(probe);
  auto end = std::find(ints.begin(), ints.end(), -1);
  if (end == ints.end()) return {};
  return {ints.begin(), end + 1};
}

std::vector<double> doubles_of(const WriteProbe& probe) {
  std::vector<double> out(probe.bytes.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), probe.bytes.data(), out.size() * 8);
  return out;
}

std::size_t variable_count(std::span<const std::vector<std::int32_t>> index_lists,
                           std::span<const std::size_t> row_lengths) {
  std::size_t count = 0;
  for (const auto& list : index_lists)
    for (std::int32_t i : list)
      if (i >= 0) {
        require_variable_index(i, "an index list");
        count = std::max(count, static_cast<std::size_t>(i) + 1);
      }
  for (std::size_t length : row_lengths) count = std::max(count, length);
  return count;
}

std::vector<std::string> requested_parameter_names(const Declaration& declaration) {
  if (!declaration.setup) return {};
  ParameterSet empty;
  host().clear_calls();
  void* block = nullptr;
  {
    const InPhase in_setup(Phase::setup);
    block = declaration.setup(empty.handle());
  }
  std::vector<std::string> names;
  for (const auto& c : host().calls())
    if (c.op == Op::eqn_get_parameter) names.push_back(c.text);
  if (declaration.cleanup) {
    const InPhase in_cleanup(Phase::cleanup);
    declaration.cleanup(block);
  }
  host().clear_calls();
  return names;
}

}  // namespace vorsa::host
