#include "probe.h"

#include <algorithm>
#include <cstring>

namespace vorsa::host {

namespace {

constexpr unsigned char canary_a = 0xA5;
constexpr unsigned char canary_b = 0x5A;

// Zero-filled variables long enough for any index an index list can name.
const std::vector<double>& zero_variables() {
  static const std::vector<double> zeros(probe_buffer_size / 8, 0.0);
  return zeros;
}

}  // namespace

WriteProbe probe_write(const Instance& instance, qel_callback_fn* callback, std::span<const double> variables,
                       std::span<const std::int32_t> integers) {
  std::vector<unsigned char> a(probe_buffer_size, canary_a), b(probe_buffer_size, canary_b);
  instance.call(callback, variables, integers, a.data());
  instance.call(callback, variables, integers, b.data());
  WriteProbe p;
  std::vector<bool> touched(probe_buffer_size);
  for (std::size_t i = 0; i < probe_buffer_size; ++i) {
    touched[i] = a[i] != canary_a || b[i] != canary_b;
    if (touched[i]) p.written = i + 1;
  }
  for (std::size_t i = 0; i < p.written; ++i)
    if (!touched[i]) p.contiguous = false;
  p.bytes.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(p.written));
  return p;
}

std::vector<std::int32_t> int32s_of(const WriteProbe& probe) {
  std::vector<std::int32_t> out(probe.bytes.size() / 4);
  std::memcpy(out.data(), probe.bytes.data(), out.size() * 4);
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
  std::memcpy(out.data(), probe.bytes.data(), out.size() * 8);
  return out;
}

std::size_t variable_count(const Declaration& declaration, const Instance& instance) {
  std::size_t count = 0;
  const auto& zeros = zero_variables();
  for (const auto& e : declaration.equations) {
    if (auto* row = e.param_method(0)) count = std::max(count, probe_write(instance, row, zeros).written / 8);
    for (const auto& m : e.methods) {
      if (m.slot != 7 && m.slot != 11) continue;
      for (std::int32_t i : index_list_of(probe_write(instance, m.callback, zeros)))
        if (i >= 0) {
          require_variable_index(i, "an index list");
          count = std::max(count, static_cast<std::size_t>(i) + 1);
        }
    }
  }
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
