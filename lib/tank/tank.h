// A liquid tank as the stand-in host sees it, read from nothing but the
// module's own declaration:
//
//   - equation 0's index list (method slot 11) names the level and the flow,
//     in that order; its residual (method slot 3) and derivatives (method
//     slot 8) are the module's;
//   - equation 1's coefficient row (param method slot 0) gives the inflows
//     (entries -1) and the outflow (the +1 entry, which must be the flow of
//     equation 0);
//   - equation 1's method slot 0 gives the coefficient c of the level's time
//     derivative, so that equation 1 reads row·x = c·dlevel/dt;
//   - the group's slot 1 callback is the assertion, with the message,
//     identifier and source range of the declaration's assertion tables.
//
// The same code therefore runs any tank built for this host.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "loader.h"

namespace vorsa::tank {

// The declaration does not describe a tank this code can run, or the input
// does not fit it. Bad input: the tools report it with exit status 2.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "'PATH' is not a tank this host can run: WHY", how the tools report a
// ModelError from reading a module's declaration as a tank.
std::string not_a_tank(const std::string& shown_path, const ModelError& error);

// What the module reports when its assertion writes 0.
struct AssertionFailure {
  std::string message;     // "Input must be non zero"
  std::string identifier;  // "equation_language:matrix:NonZeroInputRequired"
  std::string location;    // "Vorsa.dolvy:36:15-36:27"
  // The parameters whose value 0 makes it fail, with their values
  // (assertion_zeros): {"Sodtok", 0}.
  std::vector<std::pair<std::string, double>> zeros;
};

// Of the parameters the module asks for and those given, those at 0 (given
// so, or not given)
// whose 0 makes the assertion write 0: with every other such parameter set
// to 1 the assertion still fails, and with this one set to 1 as well it
// holds. Each is set up in a parameter block of its own. Empty when the
// module has no assertion, when it holds, or when no choice of those zeros
// explains it.
std::vector<std::pair<std::string, double>> assertion_zeros(const host::Declaration& declaration,
                                                            const host::ParameterSet& parameters);

// The assertion wrote 0: the module refuses these parameters. The tools
// print the module's message, identifier and location, exit status 1.
class AssertionFailed : public std::runtime_error {
 public:
  explicit AssertionFailed(AssertionFailure f);  // what(): assertion_sentence() (rules.h)
  AssertionFailure failure;
};

// Where the tank's quantities stand in the module's variable vector.
struct TankLayout {
  std::size_t variables = 0;
  int level = -1;
  int flow = -1;             // equation 0's flow, the outflow of equation 1
  std::vector<int> inflows;  // the -1 entries of equation 1's row, in variable order
  std::vector<double> row;   // equation 1's row, one entry per variable
  std::string component;     // the qualified name of the module's ranges
};

class Tank {
 public:
  // Reads the layout from the declaration and sets up one parameter block
  // from `parameters`. Throws ModelError when the declaration lacks what the
  // tank needs or its equation 1 is not a balance of the kind above.
  Tank(const host::Declaration& declaration, const host::ParameterSet& parameters);

  const TankLayout& layout() const { return layout_; }

  // The coefficient c of dlevel/dt in equation 1 (-S for a tank of area S).
  double coefficient() const { return coefficient_; }

  // Empty when the assertion holds (writes anything but 0).
  std::optional<AssertionFailure> assertion() const;
  // Throws AssertionFailed when it does not.
  void require_assertion() const;

  // A variable vector of the module's length: level, flow and the inflows
  // set, every other entry +0.0. `inflows` has at most one value per inflow;
  // missing ones are 0.
  std::vector<double> variables(double level, double flow, std::span<const double> inflows = {}) const;

  // Equation 0's residual at the given level and flow.
  double residual(double level, double flow) const;

  // Equation 0's partial derivatives, {d/dlevel, d/dflow}: the module's
  // two doubles, in the order of its index list.
  std::array<double, 2> derivatives(double level, double flow) const;

  // Equation 1's row times the variable vector: inflows and outflow, so that
  // dlevel/dt = balance / c.
  double balance(double level, double flow, std::span<const double> inflows) const;

 private:
  // Variable vectors up to this length are made on the stack: an evaluation
  // allocates nothing.
  static constexpr std::size_t stack_variables = 64;
  // Calls `use` with the vector variables() makes.
  template <typename Use>
  auto with_variables(double level, double flow, std::span<const double> inflows, Use&& use) const;

  host::Declaration declaration_;
  host::ParameterSet parameters_;
  std::unique_ptr<host::Instance> instance_;
  TankLayout layout_;
  double coefficient_ = 0.0;
  qel_callback_fn* residual_ = nullptr;
  qel_callback_fn* derivatives_ = nullptr;
  qel_callback_fn* assert_check_ = nullptr;
  AssertionFailure assert_info_;
};

}  // namespace vorsa::tank
