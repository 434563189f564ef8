// What the benchmarks evaluate: the three modules loaded as the host loads
// them, the callbacks each registers, and for each callback its baseline
// (baseline.cpp): the same bytes written by the least code, called through a
// pointer as the callback is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host.h"
#include "loader.h"
#include "module_abi.h"
#include "qelvox.h"
#include "vemtra_util.h"

namespace vorsa::bench {

// Where a module's equations find what they read and the constants they
// write, as compile-time constants: the baseline addresses its inputs and
// writes its outputs as directly as a plain C implementation would.
struct DolvyShape {
  static constexpr int variable_count = 9;
  static constexpr int level = 4, flow = 6;
  static constexpr int opening_area = 8, tank_area = 9, gravity = 10;
  static constexpr std::int32_t eqn0_indices[] = {4, 6, -1};
  static constexpr std::int32_t eqn1_indices[] = {5, 6, -1};
  static constexpr std::int32_t eqn2_indices[] = {7, 8, -1};
  static constexpr double eqn1_row[variable_count] = {0, 0, 0, 0, 0, -1.0, +1.0, 0, 0};
  static constexpr double eqn2_row[variable_count] = {0, 0, 0, 0, 0, 0, 0, +1.0, -1.0};
};

struct Dolvy2Shape {
  static constexpr int variable_count = 12;
  static constexpr int level = 5, flow = 8;
  static constexpr int opening_area = 12, tank_area = 13, gravity = 14;
  static constexpr std::int32_t eqn0_indices[] = {5, 8, -1};
  static constexpr std::int32_t eqn1_indices[] = {6, 7, 8, -1};
  static constexpr std::int32_t eqn2_indices[] = {9, 10, 11, -1};
  static constexpr double eqn1_row[variable_count] = {0, 0, 0, 0, 0, 0, -1.0, -1.0, +1.0, 0, 0, 0};
  static constexpr double eqn2_row[variable_count] = {0, 0, 0, 0, 0, 0, 0, 0, 0, -1.0, -1.0, +1.0};
};

enum class ShapeId { dolvy, dolvy2 };

struct ModuleInfo {
  std::string name;  // "dolvy_module"
  std::string path;
  ShapeId shape;
  int opening_area, tank_area, gravity;  // block positions
  int level, flow, variable_count;
};

const std::vector<ModuleInfo>& module_infos();

// One callback, named by the function it is, found where it is registered.
struct Site {
  enum class Kind { method, param_method, group };
  const char* name;
  Kind kind;
  int equation;  // unused for group slots
  int slot;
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
  std::vector<qel_callback_fn*> callbacks;  // one per site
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

// A callback that does nothing, beside the baselines: the cost of a call
// through a pointer into a shared object and nothing else.
extern "C" void empty_callback(const void* input, void* out);

// A module's baseline: one function per site, in site order, and the
// parameter block's setup and cleanup.
constexpr std::size_t site_count = 13;
struct BaselineModule {
  qel_callback_fn* callbacks[site_count];
  qel_setup_fn* setup;
  qel_cleanup_fn* cleanup;
};

const BaselineModule& baseline_for(ShapeId shape);

// The names the baseline's setup asks for, in block order; kept by pointer.
void set_baseline_parameter_names(const char* const* names, std::size_t count);

}  // namespace vorsa::bench
