// The stand-in host: what libqelvox.so and
// libvemtra_common_foundation_core_util.so do when a module is exercised
// without the real host.
//
// It records every declaration call, parameter lookup, allocation and free in
// order with all of its arguments; hands out handles the caller chooses (null
// included) or else distinct ones; serves parameters by name from parameter
// sets holding raw 8-byte values; can make tox_calloc fail; and counts
// allocations, frees and tox_is_finite calls. tox_is_finite is on every
// evaluation's path, so it is counted per thread and only logged on request.
//
// There is one host per process, as there is one pair of host libraries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "module_abi.h"
#include "registration.h"

namespace vorsa::host {

enum class Op {
  builder_add_group,
  group_set_zc_ranges,
  group_set_assert_info,
  group_add_equation,
  eqn_add_range,
  eqn_set_switched_linear,
  eqn_set_method,
  eqn_set_param_method,
  group_set_method_size,
  group_set_method,
  group_set_setup_cleanup_fcn,
  eqn_get_parameter,
  calloc,
  free,
  is_finite,
};

// The host operation's own name, e.g. "qel_eqn_set_method".
std::string_view op_name(Op op);

// The recorded operation that a step of the registration table
// (host_api/registration.h) calls.
Op op_of(qel_registration::Operation operation);

enum class ArgKind { handle, pointer, callback, count, integer, real };

struct Arg {
  ArgKind kind;
  std::uint64_t value;  // pointer or integer value, or a double's bits

  const void* as_pointer() const { return reinterpret_cast<const void*>(value); }
  std::int64_t as_integer() const { return static_cast<std::int64_t>(value); }
  friend bool operator==(const Arg&, const Arg&) = default;
};

struct Call {
  Op op;
  std::vector<Arg> args;
  std::string text;                     // the name, for a parameter lookup
  std::optional<std::uint64_t> result;  // for the operations that return something
};

// Names a code address for display; returns an empty string when unknown.
using AddressNamer = std::function<std::string(const void*)>;

// One line for a call, as the tests and the tools print it:
//   qel_eqn_set_method(equation=0x..., 3, eqn0_residual)
std::string format_call(const Call& call, const AddressNamer& namer = {});
std::string format_arg(const Arg& arg, const AddressNamer& namer = {});

// A set of named parameters with raw 8-byte values. The host serves a set to
// qel_eqn_get_parameter through its handle() while the set is alive; any
// other handle, null included, serves nothing.
class ParameterSet {
 public:
  ParameterSet();
  ~ParameterSet();
  ParameterSet(const ParameterSet& other);
  ParameterSet& operator=(const ParameterSet& other);

  void set(const std::string& name, double value);
  void set_bits(const std::string& name, std::uint64_t bits);
  // Every name and its value, in name order.
  const std::map<std::string, double, std::less<>>& values() const { return values_; }

  void* handle() const { return const_cast<ParameterSet*>(this); }
  const double* find(std::string_view name) const;

 private:
  std::map<std::string, double, std::less<>> values_;
};

struct Counters {
  std::uint64_t callocs = 0;  // successful or failed
  std::uint64_t failed_callocs = 0;
  std::uint64_t frees = 0;            // including tox_free(nullptr)
  std::uint64_t foreign_frees = 0;    // pointers tox_calloc never gave, or gave and took back
  std::uint64_t live_blocks = 0;      // allocated and not yet freed
  std::uint64_t live_bytes = 0;       // the bytes those blocks hold (count * size each)
  std::uint64_t is_finite_calls = 0;  // over all threads
  std::uint64_t parameter_lookups = 0;
  std::uint64_t unrecorded_calls = 0;  // allocations, frees and lookups left out of the record: no memory for it
};

class Host {
 public:
  // Clears the record, the counters, the handle script and the failure mode.
  void reset();

  // Recording. On by default; tox_is_finite is counted, never recorded.
  void set_recording(bool on);
  bool recording() const { return recording_.load(std::memory_order_relaxed); }
  std::vector<Call> calls() const;
  void clear_calls();

  // Handles for qel_builder_add_group and qel_eqn_group_add_equation: the
  // scripted values first, in order, then distinct generated ones (or null
  // for every call once null_handles is set).
  void script_handles(std::vector<void*> handles);
  void set_null_handles(bool on);

  // tox_calloc fails (returns null) for the next `count` calls, or for every
  // call from now on with count = UINT64_MAX.
  void fail_callocs(std::uint64_t count);

  Counters counters() const;

  // The blocks tox_calloc handed out and tox_free has not taken back.
  std::vector<const void*> live_blocks() const;
  // The bytes they hold: one atomic load, no lock and no allocation, so that
  // it may be read when memory has run out.
  std::uint64_t live_bytes() const { return counters_.live_bytes.load(std::memory_order_relaxed); }

  // Called by the C entry points of the two libraries.
  void* next_handle();
  void record(Call call);
  void* allocate(std::size_t count, std::size_t size);
  void release(void* memory);
  const double* lookup(void* handle, const char* name);
  void count_is_finite();

  // Registration of live parameter sets, so that a stale or foreign handle
  // serves nothing instead of being dereferenced.
  void register_set(const ParameterSet* set);
  void unregister_set(const ParameterSet* set);

 private:
  // Pointers to the bookkeeping of one kind, cut into shards by address so
  // that threads setting up, reading and freeing their own parameter blocks
  // take different locks: the simulation path holds no host-wide lock.
  template <typename Value>
  class PointerShards {
   public:
    struct alignas(64) Shard {
      std::mutex mutex;
      std::unordered_map<const void*, Value> entries;
    };
    Shard& of(const void* p) {
      auto h = reinterpret_cast<std::uintptr_t>(p);
      h ^= h >> 21;
      h *= 0x9e3779b97f4a7c15ull;
      return shards_[h >> (64 - shard_bits)];
    }
    std::vector<const void*> keys() {
      std::vector<const void*> out;
      for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [key, value] : shard.entries) out.push_back(key);
      }
      return out;
    }

   private:
    static constexpr int shard_bits = 6;
    std::array<Shard, std::size_t{1} << shard_bits> shards_;
  };

  struct AtomicCounters {
    std::atomic<std::uint64_t> callocs{0}, failed_callocs{0}, frees{0}, foreign_frees{0}, live_blocks{0}, live_bytes{0},
        parameter_lookups{0}, unrecorded_calls{0};
  };

  bool take_calloc_failure();
  // Records make()'s call; where memory has run out, counts it instead. The
  // allocator and the lookup are called from the module's C code, which no
  // exception may cross.
  template <class Make>
  void record_if_room(Make make) noexcept;

  mutable std::mutex mutex_;  // the record and the handle script
  std::vector<Call> calls_;
  std::atomic<bool> recording_{true};
  std::deque<void*> scripted_handles_;
  bool null_handles_ = false;
  std::uint64_t next_generated_handle_ = 0;
  std::atomic<std::uint64_t> calloc_failures_{0};
  AtomicCounters counters_;
  mutable PointerShards<std::size_t> live_;          // block to its size
  mutable PointerShards<const ParameterSet*> sets_;  // the live parameter sets
};

// The process's host.
Host& host();

// The lock over the host's record, one per process as the host is. Whoever
// reads the record (declaring a module, the parameter names a setup asks
// for) or forks a child that starts with a copy of the host holds it alone;
// setting up, evaluating and cleaning up parameter blocks hold it shared.
// It lives here, in the host's own library, because that library is loaded
// once per process while the code that takes the lock is linked statically
// into each of its users (every FMU's binary, the Python extension): a lock
// of their own each would not keep one user's declaration from reading
// another's calls.
std::shared_mutex& record_lock();

// 1, 2, 3, ...: a number no other caller in this process was given. It lives
// here, in the host's one library per process, for the same reason as the
// lock: a counter of their own in each user would give two users the same
// numbers.
std::uint64_t next_process_number();

// Turns the host's recording off for its scope, and back to what it was on
// every way out of it.
class RecordingPaused {
 public:
  RecordingPaused() : was_(host().recording()) { host().set_recording(false); }
  ~RecordingPaused() { host().set_recording(was_); }
  RecordingPaused(const RecordingPaused&) = delete;
  RecordingPaused& operator=(const RecordingPaused&) = delete;

 private:
  bool was_;
};

}  // namespace vorsa::host
