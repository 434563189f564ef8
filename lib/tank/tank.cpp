#include "tank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "format.h"
#include "probe.h"
#include "rules.h"
#include "slots.h"

namespace vorsa::tank {

namespace {

// Output buffers for the evaluation callbacks: larger than anything a tank's
// equation 0 writes, which the constructor checks with a probe.
constexpr std::size_t scratch_doubles = 8;

std::string range_text(const source_range& r) {
  return fmt::format("{}:{}:{}-{}:{}", r.qualified_name ? r.qualified_name : "?", r.begin_line, r.begin_column,
                     r.end_line, r.end_column);
}

const host::EquationDecl& equation(const host::Declaration& d, std::size_t k) {
  if (d.equations.size() <= k)
    throw ModelError(
        fmt::format("the module declares {} equations; a tank needs equations 0 and 1", d.equations.size()));
  return d.equations[k];
}

qel_callback_fn* required(qel_callback_fn* fn, std::string_view what) {
  if (!fn) throw ModelError(fmt::format("the module registers no {}", what));
  return fn;
}

// The inflows of equation 1's balance row, the variables with -1; the row
// must have +1 at the flow and nothing but -1, 0 and +1.
std::vector<int> balance_inflows(const std::vector<double>& row, int flow) {
  std::vector<int> inflows;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const double a = row[i];
    const int v = static_cast<int>(i);
    if (a == -1.0)
      inflows.push_back(v);
    else if (a == 1.0 && v != flow)
      throw ModelError(
          fmt::format("equation 1's +1 entry is variable {}, not equation 0's flow (variable {})", v, flow));
    else if (a != 0.0 && a != 1.0)
      throw ModelError(fmt::format("equation 1's row has {} at variable {}; a balance has only -1, 0 and +1", a, v));
  }
  if (row[static_cast<std::size_t>(flow)] != 1.0)
    throw ModelError(fmt::format("equation 1's row has no +1 entry at equation 0's flow (variable {})", flow));
  return inflows;
}

// The assertion's message, identifier and source location as declared.
AssertionFailure declared_assertion(const host::Declaration& declaration) {
  AssertionFailure info;
  if (!declaration.assert_records.empty()) {
    const auto& rec = declaration.assert_records.front();
    info.message = rec.message ? rec.message : "";
    info.identifier = rec.identifier ? rec.identifier : "";
  }
  if (!declaration.assert_ranges.empty()) info.location = range_text(declaration.assert_ranges.front());
  return info;
}

}  // namespace

std::string not_a_tank(const std::string& shown_path, const ModelError& error) {
  return fmt::format("'{}' is not a tank this host can run: {}", shown_path, error.what());
}

namespace {

// Whether the assertion holds with `parameters`, in a block of their own.
bool assertion_holds(const host::Declaration& declaration, qel_callback_fn* check,
                     const host::ParameterSet& parameters) {
  const host::Instance instance(declaration, parameters);
  if (!instance.block()) return false;
  std::int32_t out = 1;
  const std::vector<double> zeros(host::probe_buffer_size / sizeof(double), 0.0);
  instance.call(check, zeros, {}, &out);
  return out != 0;
}

}  // namespace

std::vector<std::pair<std::string, double>> assertion_zeros(const host::Declaration& declaration,
                                                            const host::ParameterSet& parameters) {
  const auto* slot = declaration.group_slot(QEL_GROUP_METHOD_ASSERT_CHECK);
  if (!slot || !slot->callback || !declaration.setup) return {};
  // The names the module asks for, as the host's record has them (none
  // where it records nothing), and those given.
  std::vector<std::string> names = host::requested_parameter_names(declaration);
  for (const auto& [name, value] : parameters.values())
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::vector<std::pair<std::string, double>> zero;
  for (const auto& name : names) {
    const double* v = parameters.find(name);
    if (!v || *v == 0.0) zero.emplace_back(name, v ? *v : 0.0);
  }
  const auto with_ones = [&](std::string_view except) {
    host::ParameterSet p = parameters;
    for (const auto& [name, value] : zero)
      if (name != except) p.set(name, 1.0);
    return p;
  };
  if (zero.empty() || assertion_holds(declaration, slot->callback, parameters) ||
      !assertion_holds(declaration, slot->callback, with_ones("")))
    return {};
  std::vector<std::pair<std::string, double>> needed;
  for (const auto& z : zero)
    if (!assertion_holds(declaration, slot->callback, with_ones(z.first))) needed.push_back(z);
  return needed;
}

Tank::Tank(const host::Declaration& declaration, const host::ParameterSet& parameters)
    : declaration_(declaration), parameters_(parameters) {
  const auto& eq0 = equation(declaration, 0);
  const auto& eq1 = equation(declaration, 1);
  if (!declaration.setup) throw ModelError("the module registers no parameter setup");
  instance_ = std::make_unique<host::Instance>(declaration, parameters_);
  if (!instance_->block()) throw ModelError("the module's parameter setup returned no block");

  residual_ = required(eq0.method(QEL_METHOD_RESIDUAL), "residual for equation 0 (method slot 3)");
  derivatives_ = required(eq0.method(QEL_METHOD_DERIVATIVES), "derivatives for equation 0 (method slot 8)");
  auto* index_list = required(eq0.method(QEL_METHOD_VARIABLE_INDICES), "index list for equation 0 (method slot 11)");
  auto* row = required(eq1.param_method(QEL_PARAM_METHOD_ROW), "coefficient row for equation 1 (param method slot 0)");
  auto* constant = required(eq1.method(QEL_METHOD_CONSTANT), "constant for equation 1 (method slot 0)");
  if (const auto* slot = declaration.group_slot(QEL_GROUP_METHOD_ASSERT_CHECK)) assert_check_ = slot->callback;

  // Rows and index lists read no variables; a zero vector as long as any
  // index can name is enough to probe them.
  const std::vector<double> zeros(host::probe_buffer_size / sizeof(double), 0.0);
  const auto names = host::index_list_of(host::probe_write(*instance_, index_list, zeros));
  if (names.size() != 3)
    throw ModelError(fmt::format("equation 0's index list names {} variables; a tank's names the level and the flow",
                                 names.empty() ? 0 : names.size() - 1));
  for (std::size_t k = 0; k < 2; ++k) {
    try {
      host::require_variable_index(names[k], "equation 0's index list");
    } catch (const host::LoadError& e) {
      throw ModelError(e.what());
    }
  }
  layout_.level = names[0];
  layout_.flow = names[1];
  if (layout_.level < 0 || layout_.flow < 0 || layout_.level == layout_.flow)
    throw ModelError("equation 0's index list does not name two distinct variables");

  layout_.row = host::doubles_of(host::probe_write(*instance_, row, zeros));
  const std::size_t row_lengths[1] = {layout_.row.size()};
  layout_.variables = host::variable_count(std::span(&names, 1), row_lengths);
  layout_.row.resize(layout_.variables, 0.0);
  layout_.inflows = balance_inflows(layout_.row, layout_.flow);

  const auto c = host::doubles_of(host::probe_write(*instance_, constant, zeros));
  if (c.size() != 1) throw ModelError("equation 1's method slot 0 does not write one double");
  coefficient_ = c[0];

  for (auto [fn, count, what] : {std::tuple{residual_, std::size_t{1}, "equation 0's residual"},
                                 std::tuple{derivatives_, std::size_t{2}, "equation 0's derivatives"}}) {
    const auto probe = host::probe_write(*instance_, fn, variables(1.0, 1.0));
    if (probe.written != sizeof(double) * count)
      throw ModelError(
          fmt::format("{} writes {}, not {}", what, format::counted(probe.written, "byte"), sizeof(double) * count));
  }

  if (const auto* r = eq0.range(); r && r->qualified_name) layout_.component = r->qualified_name;
  assert_info_ = declared_assertion(declaration);
}

std::optional<AssertionFailure> Tank::assertion() const {
  if (!assert_check_) return std::nullopt;
  std::int32_t out = 1;
  instance_->call(assert_check_, variables(0.0, 0.0), {}, &out);
  if (out != 0) return std::nullopt;
  auto failure = assert_info_;
  failure.zeros = assertion_zeros(declaration_, parameters_);
  return failure;
}

AssertionFailed::AssertionFailed(AssertionFailure f)
    : std::runtime_error(assertion_sentence(f)), failure(std::move(f)) {}

void Tank::require_assertion() const {
  if (auto failure = assertion()) throw AssertionFailed(std::move(*failure));
}

std::vector<double> Tank::variables(double level, double flow, std::span<const double> inflows) const {
  require_inflow_count(layout_, inflows.size());
  std::vector<double> x(layout_.variables, 0.0);
  for (std::size_t k = 0; k < inflows.size(); ++k) x[static_cast<std::size_t>(layout_.inflows[k])] = inflows[k];
  x[static_cast<std::size_t>(layout_.level)] = level;
  x[static_cast<std::size_t>(layout_.flow)] = flow;
  return x;
}

template <typename Use>
auto Tank::with_variables(double level, double flow, std::span<const double> inflows, Use&& use) const {
  if (inflows.size() > layout_.inflows.size() || layout_.variables > stack_variables) {
    const auto x = variables(level, flow, inflows);  // throws for too many inflows
    return use(std::span<const double>(x));
  }
  // The same vector as variables() makes, without allocating it.
  double x[stack_variables];
  std::fill_n(x, layout_.variables, 0.0);
  for (std::size_t k = 0; k < inflows.size(); ++k) x[static_cast<std::size_t>(layout_.inflows[k])] = inflows[k];
  x[static_cast<std::size_t>(layout_.level)] = level;
  x[static_cast<std::size_t>(layout_.flow)] = flow;
  return use(std::span<const double>(x, layout_.variables));
}

double Tank::residual(double level, double flow) const {
  return with_variables(level, flow, {}, [&](std::span<const double> x) {
    double out[scratch_doubles];
    instance_->call(residual_, x, {}, out);
    return out[0];
  });
}

std::array<double, 2> Tank::derivatives(double level, double flow) const {
  return with_variables(level, flow, {}, [&](std::span<const double> x) {
    double out[scratch_doubles];
    instance_->call(derivatives_, x, {}, out);
    return std::array<double, 2>{out[0], out[1]};
  });
}

double Tank::balance(double level, double flow, std::span<const double> inflows) const {
  return with_variables(level, flow, inflows, [&](std::span<const double> x) {
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += layout_.row[i] * x[i];
    return sum;
  });
}

}  // namespace vorsa::tank
