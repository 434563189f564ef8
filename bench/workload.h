// What the benchmarks evaluate: the three modules loaded as the host loads
// them, the callbacks each registers, and the work each callback cannot avoid
// (its pow and tox_is_finite calls, or the bytes it must write), written
// inline so that a benchmark can run it beside the callback.
#pragma once

#include <math.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "loader.h"
#include "module_expectations.h"
#include "module_abi.h"
#include "qelvox.h"
#include "vemtra_util.h"

namespace vorsa::bench {

// Where a module's equations find what they read, as compile-time constants
// from the tests' table: the inline work addresses its inputs as directly as
// a callback does.
template <std::size_t Row>
struct ShapeOf {
  static constexpr const expected::ModuleShape& S = expected::modules[Row];
  static constexpr int variable_count = S.variable_count;
  static constexpr int level = S.level, flow = S.flow;
  static constexpr int opening_area = S.opening_area, tank_area = S.tank_area, gravity = S.gravity;
  static constexpr std::size_t list_bytes = 4 * (S.eqn1.size() + 1);  // equation 1's indices and the -1
};

using DolvyShape = ShapeOf<expected::row("dolvy_module")>;
using Dolvy2Shape = ShapeOf<expected::row("dolvy2_module")>;

enum class ShapeId { dolvy, dolvy2 };

struct ModuleInfo {
  std::string name;  // "dolvy_module"
  std::string path;
  ShapeId shape;
  int opening_area, tank_area, gravity;  // block positions
  int level, flow, variable_count;
};

const std::vector<ModuleInfo>& module_infos();

// What a callback must do at the least.
enum class Work {
  residual,           // pow, is_finite, pow, is_finite
  derivatives,        // four times pow and is_finite
  assert_check,       // pow, is_finite
  constant,           // write its fixed bytes
  negated_tank_area,  // write one parameter with its sign flipped
  mode_flag,          // write one int32 from integers[0]
};

// One callback, named by the function it is, found where it is registered.
struct Site {
  enum class Kind { method, param_method, group };
  const char* name;
  Kind kind;
  int equation;  // unused for group slots
  int slot;
  Work work;
};

// Every distinct callback a module registers, in the order a full evaluation
// of the group calls them.
const std::vector<Site>& callback_sites();

// A module opened and declared once, with a parameter set whose values keep
// every result finite and every divisor non-zero.
struct LoadedModule {
  explicit LoadedModule(const ModuleInfo& info);

  qel_callback_fn* callback(const Site& site) const;

  const ModuleInfo& info;
  host::Module module;
  host::Declaration declaration;
  host::ParameterSet parameters;
  std::vector<std::string> parameter_names;  // in block order
  std::vector<double> variables;
  std::vector<qel_callback_fn*> callbacks;           // one per site
  std::vector<std::vector<unsigned char>> constants;  // what each constant site writes
};

// One evaluating thread's state: its own block, variables, integers and
// output buffer, and the method_input the host would hand every callback.
struct Evaluator {
  explicit Evaluator(const LoadedModule& loaded)
      : instance(loaded.declaration, loaded.parameters), variables(loaded.variables) {
    input.variables = variables.data();
    input.integers = integers.data();
    input.parameters = instance.block();
  }
  host::Instance instance;
  std::vector<double> variables;
  std::array<std::int32_t, 2> integers{1, 0};
  method_input input{};
  alignas(64) unsigned char out[256] = {};
};

// A callback that does nothing, in a file of its own: the cost of a call
// through a pointer and nothing else.
extern "C" void empty_callback(const void* input, void* out);

// The inline work. Each pow is called with the argument the callback passes,
// each tox_is_finite with that pow's result, in the callback's order; nothing
// else is computed. The results leave through tox_is_finite, which the
// compiler cannot see through, so no call is dropped.
namespace required {

[[gnu::always_inline]] inline void power_checked(double x, double y) { tox_is_finite(pow(x, y)); }

template <class S>
[[gnu::always_inline]] inline void residual(const method_input& in) {
  power_checked(in.parameters[S::opening_area], 2.0);
  power_checked(in.variables[S::flow], 2.0);
}

template <class S>
[[gnu::always_inline]] inline void derivatives(const method_input& in) {
  power_checked(in.parameters[S::opening_area], 2.0);
  power_checked(in.parameters[S::opening_area], 2.0);
  power_checked(in.parameters[S::opening_area], 2.0);
  power_checked(in.variables[S::flow], 1.0);
}

template <class S>
[[gnu::always_inline]] inline void assert_check(const method_input& in) {
  power_checked(in.parameters[S::opening_area], 2.0);
}

// Every write is kept: a later one to the same buffer must not make it dead.
[[gnu::always_inline]] inline void keep_writes() { asm volatile("" ::: "memory"); }

template <std::size_t N>
[[gnu::always_inline]] inline void constant(const unsigned char* bytes, void* out) {
  std::memcpy(out, bytes, N);
  keep_writes();
}

template <class S>
[[gnu::always_inline]] inline void negated_tank_area(const method_input& in, void* out) {
  const double v = std::bit_cast<double>(std::bit_cast<std::uint64_t>(in.parameters[S::tank_area]) ^ 0x8000000000000000ull);
  std::memcpy(out, &v, 8);
  keep_writes();
}

[[gnu::always_inline]] inline void mode_flag(const method_input& in, void* out) {
  const std::int32_t v = in.integers[0] != 0 ? 1 : 0;
  std::memcpy(out, &v, 4);
  keep_writes();
}

// A whole group evaluation: every site's work in site order. `constants`
// are the bytes the constant sites write, one vector per site.
template <class S>
[[gnu::always_inline]] inline void group(const method_input& in, void* out, const unsigned char* const* constants) {
  constexpr std::size_t row = 8 * S::variable_count;
  residual<S>(in);
  derivatives<S>(in);
  constant<12>(constants[2], out);            // eqn0_index_list
  constant<row>(constants[3], out);           // eqn1_row
  negated_tank_area<S>(in, out);              // eqn1_constant
  constant<S::list_bytes>(constants[5], out);  // eqn1_index_list
  constant<row>(constants[6], out);           // eqn2_row
  constant<S::list_bytes>(constants[7], out);  // eqn2_index_list
  assert_check<S>(in);                        // group_assert_check
  constant<1>(constants[9], out);             // flag_true
  constant<1>(constants[10], out);            // flag_false
  constant<4>(constants[11], out);            // empty_index_list
  mode_flag(in, out);                         // group_mode_flag
}

}  // namespace required

}  // namespace vorsa::bench
