#include "host.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vorsa::host {

namespace {

// Distinct handles that point at nothing: a module must only pass them on.
constexpr std::uint64_t generated_handle_base = 0x00007e1100000000ull;
constexpr std::uint64_t generated_handle_step = 0x10;

// tox_is_finite counts per thread, so that threads evaluating at once do not
// share a cache line. Each counter is written only by its own thread.
struct alignas(64) ThreadCounter {
  std::atomic<std::uint64_t> value{0};
};

class ThreadCounters {
 public:
  ThreadCounter* add() {
    std::lock_guard lock(mutex_);
    counters_.push_back(std::make_unique<ThreadCounter>());
    return counters_.back().get();
  }
  std::uint64_t sum() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& c : counters_) total += c->value.load(std::memory_order_relaxed);
    return total - base_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& c : counters_) total += c->value.load(std::memory_order_relaxed);
    base_ = total;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ThreadCounter>> counters_;  // kept after a thread ends
  std::uint64_t base_ = 0;
};

ThreadCounters& is_finite_counters() {
  static ThreadCounters counters;
  return counters;
}

thread_local ThreadCounter* this_thread_counter = nullptr;

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::builder_add_group:
      return "qel_builder_add_group";
    case Op::group_set_zc_ranges:
      return "qel_eqn_group_set_zc_ranges";
    case Op::group_set_assert_info:
      return "qel_eqn_group_set_assert_info";
    case Op::group_add_equation:
      return "qel_eqn_group_add_equation";
    case Op::eqn_add_range:
      return "qel_eqn_add_range";
    case Op::eqn_set_switched_linear:
      return "qel_eqn_set_switched_linear";
    case Op::eqn_set_method:
      return "qel_eqn_set_method";
    case Op::eqn_set_param_method:
      return "qel_eqn_set_param_method";
    case Op::group_set_method_size:
      return "qel_eqn_group_set_method_size";
    case Op::group_set_method:
      return "qel_eqn_group_set_method";
    case Op::group_set_setup_cleanup_fcn:
      return "qel_eqn_group_set_setup_cleanup_fcn";
    case Op::eqn_get_parameter:
      return "qel_eqn_get_parameter";
    case Op::calloc:
      return "tox_calloc";
    case Op::free:
      return "tox_free";
    case Op::is_finite:
      return "tox_is_finite";
  }
  return "unknown";
}

Op op_of(qel_registration::Operation operation) {
  const auto& step = *std::find_if(std::begin(qel_registration::steps), std::end(qel_registration::steps),
                                   [&](const auto& s) { return s.operation == operation; });
  for (int op = 0; op <= static_cast<int>(Op::group_set_setup_cleanup_fcn); ++op)
    if (op_name(static_cast<Op>(op)) == step.operation_name) return static_cast<Op>(op);
  throw std::logic_error(fmt::format("no recorded operation {}", step.operation_name));
}

std::string format_arg(const Arg& arg, const AddressNamer& namer) {
  switch (arg.kind) {
    case ArgKind::handle:
    case ArgKind::pointer:
      if (arg.value == 0) return "null";
      return fmt::format("{:#x}", arg.value);
    case ArgKind::callback: {
      if (arg.value == 0) return "null";
      std::string name = namer ? namer(arg.as_pointer()) : std::string();
      return name.empty() ? fmt::format("{:#x}", arg.value) : name;
    }
    case ArgKind::count:
      return fmt::format("{}", arg.value);
    case ArgKind::integer:
      return fmt::format("{}", arg.as_integer());
    case ArgKind::real:
      return fmt::format("{}", std::bit_cast<double>(arg.value));
  }
  return "?";
}

std::string format_call(const Call& call, const AddressNamer& namer) {
  std::string line(op_name(call.op));
  line += '(';
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (i) line += ", ";
    line += format_arg(call.args[i], namer);
  }
  if (call.op == Op::eqn_get_parameter) line += fmt::format(", \"{}\"", call.text);
  line += ')';
  if (call.result) line += fmt::format(" -> {:#x}", *call.result);
  return line;
}

// ParameterSet

ParameterSet::ParameterSet() { host().register_set(this); }
ParameterSet::~ParameterSet() { host().unregister_set(this); }
ParameterSet::ParameterSet(const ParameterSet& other) : values_(other.values_) { host().register_set(this); }
ParameterSet& ParameterSet::operator=(const ParameterSet& other) {
  values_ = other.values_;
  return *this;
}

void ParameterSet::set(const std::string& name, double value) { values_[name] = value; }
void ParameterSet::set_bits(const std::string& name, std::uint64_t bits) {
  values_[name] = std::bit_cast<double>(bits);
}

const double* ParameterSet::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

// Host

Host& host() {
  static Host instance;
  return instance;
}

std::shared_mutex& record_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::uint64_t next_process_number() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

void Host::reset() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  recording_ = true;
  scripted_handles_.clear();
  null_handles_ = false;
  next_generated_handle_ = 0;
  calloc_failures_ = 0;
  for (auto* c : {&counters_.callocs, &counters_.failed_callocs, &counters_.frees, &counters_.foreign_frees,
                  &counters_.parameter_lookups, &counters_.unrecorded_calls})
    c->store(0);
  counters_.live_blocks = live_.keys().size();
  is_finite_counters().reset();
}

void Host::set_recording(bool on) { recording_ = on; }

std::vector<Call> Host::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void Host::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void Host::script_handles(std::vector<void*> handles) {
  std::lock_guard lock(mutex_);
  scripted_handles_.assign(handles.begin(), handles.end());
}

void Host::set_null_handles(bool on) {
  std::lock_guard lock(mutex_);
  null_handles_ = on;
}

void Host::fail_callocs(std::uint64_t count) { calloc_failures_ = count; }

Counters Host::counters() const {
  Counters c;
  c.callocs = counters_.callocs;
  c.failed_callocs = counters_.failed_callocs;
  c.frees = counters_.frees;
  c.foreign_frees = counters_.foreign_frees;
  c.live_blocks = counters_.live_blocks;
  c.live_bytes = counters_.live_bytes;
  c.unrecorded_calls = counters_.unrecorded_calls;
  c.parameter_lookups = counters_.parameter_lookups;
  c.is_finite_calls = is_finite_counters().sum();
  return c;
}

std::vector<const void*> Host::live_blocks() const {
  auto blocks = live_.keys();
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

void* Host::next_handle() {
  std::lock_guard lock(mutex_);
  if (!scripted_handles_.empty()) {
    void* h = scripted_handles_.front();
    scripted_handles_.pop_front();
    return h;
  }
  if (null_handles_) return nullptr;
  ++next_generated_handle_;
  return reinterpret_cast<void*>(generated_handle_base + generated_handle_step * next_generated_handle_);
}

void Host::record(Call call) {
  if (!recording_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

template <class Make>
void Host::record_if_room(Make make) noexcept {
  if (!recording()) return;
  try {
    record(make());
  } catch (const std::bad_alloc&) {
    ++counters_.unrecorded_calls;
  }
}

// Takes one of the failures fail_callocs() asked for, if any is left.
bool Host::take_calloc_failure() {
  std::uint64_t left = calloc_failures_.load();
  while (left > 0) {
    if (left == UINT64_MAX) return true;
    if (calloc_failures_.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void* Host::allocate(std::size_t count, std::size_t size) {
  void* memory = nullptr;
  ++counters_.callocs;
  if (!take_calloc_failure()) memory = std::calloc(count, size);
  if (memory) {
    // Where memory has run out even for the bookkeeping, the call fails as
    // calloc would have: an exception must not cross the module's C code.
    auto& shard = live_.of(memory);
    try {
      std::lock_guard lock(shard.mutex);
      shard.entries[memory] = count * size;
    } catch (const std::bad_alloc&) {
      std::free(memory);
      memory = nullptr;
    }
  }
  if (memory) {
    ++counters_.live_blocks;
    counters_.live_bytes.fetch_add(count * size, std::memory_order_relaxed);
  } else {
    ++counters_.failed_callocs;
  }
  record_if_room([&] {
    return Call{Op::calloc,
                {{ArgKind::count, count}, {ArgKind::count, size}},
                {},
                reinterpret_cast<std::uint64_t>(memory)};
  });
  return memory;
}

void Host::release(void* memory) {
  bool known = false;
  ++counters_.frees;
  if (memory) {
    auto& shard = live_.of(memory);
    std::size_t bytes = 0;
    {
      std::lock_guard lock(shard.mutex);
      if (const auto it = shard.entries.find(memory); it != shard.entries.end()) {
        known = true;
        bytes = it->second;
        shard.entries.erase(it);
      }
    }
    if (known) {
      --counters_.live_blocks;
      counters_.live_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    } else {
      ++counters_.foreign_frees;
    }
  }
  record_if_room([&] { return Call{Op::free, {{ArgKind::pointer, reinterpret_cast<std::uint64_t>(memory)}}, {}, {}}; });
  // Only memory this host gave out goes back to the system allocator; a
  // foreign or repeated pointer is counted and left alone.
  if (known) std::free(memory);
}

const double* Host::lookup(void* handle, const char* name) {
  const double* value = nullptr;
  ++counters_.parameter_lookups;
  if (name) {
    auto& shard = sets_.of(handle);
    std::lock_guard lock(shard.mutex);
    if (shard.entries.contains(handle)) value = static_cast<const ParameterSet*>(handle)->find(name);
  }
  record_if_room([&] {
    return Call{Op::eqn_get_parameter,
                {{ArgKind::handle, reinterpret_cast<std::uint64_t>(handle)},
                 {ArgKind::pointer, reinterpret_cast<std::uint64_t>(name)}},
                name ? std::string(name) : std::string(),
                reinterpret_cast<std::uint64_t>(value)};
  });
  return value;
}

void Host::count_is_finite() {
  ThreadCounter* counter = this_thread_counter;
  if (!counter) counter = this_thread_counter = is_finite_counters().add();
  counter->value.store(counter->value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Host::register_set(const ParameterSet* set) {
  auto& shard = sets_.of(set);
  std::lock_guard lock(shard.mutex);
  shard.entries[set] = set;
}

void Host::unregister_set(const ParameterSet* set) {
  auto& shard = sets_.of(set);
  std::lock_guard lock(shard.mutex);
  shard.entries.erase(set);
}

}  // namespace vorsa::host
