// vorsa._core: the stand-in host and the vorsa tool's code as a Python
// extension. Every function converts its arguments, makes one call in
// session.h and converts the result; the Python package `vorsa` builds its
// public objects on these.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include "check_run.h"
#include "contained_simulation.h"
#include "declaration.h"
#include "errors.h"
#include "inputs.h"
#include "output_file.h"
#include "roles.h"
#include "rules.h"
#include "session.h"
#include "tank.h"

namespace py = pybind11;
using namespace vorsa;

namespace {

// nlohmann::json to the Python value of the same shape.
py::object to_python(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return py::float_(j.get<double>());
    case nlohmann::json::value_t::string:
      return py::str(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      py::list l;
      for (const auto& e : j) l.append(to_python(e));
      return l;
    }
    case nlohmann::json::value_t::object: {
      py::dict d;
      for (const auto& [k, v] : j.items()) d[py::str(k)] = to_python(v);
      return d;
    }
    default:
      return py::none();
  }
}

// The typed description as the plain Python values vorsa's Declaration is
// made of: a dict per struct, keyed by the Python class's field names; the
// roles, inputs and linearities by their names; doubles as floats with their
// bits; a field the callback's role does not fill as None.
template <typename E>
py::str name_of(E value) {
  return py::str(nlohmann::json(value).get<std::string>());
}

template <typename T>
py::object optional_of(const std::optional<T>& value) {
  return value ? py::cast(*value) : py::none();
}

py::object range_values(const std::optional<declaration::Range>& r) {
  if (!r) return py::none();
  return py::dict(py::arg("text") = r->text, py::arg("qualified_name") = optional_of(r->qualified_name),
                  py::arg("begin_line") = r->begin_line, py::arg("begin_column") = r->begin_column,
                  py::arg("end_line") = r->end_line, py::arg("end_column") = r->end_column);
}

py::dict callback_values(const declaration::Callback& c, py::object size) {
  const auto fields = declaration::role_fields(c.role);
  py::list depends_on;
  for (auto input : c.depends_on) depends_on.append(name_of(input));
  py::object nonzero = py::none();
  if (fields.row) {
    py::dict entries;
    for (const auto& e : c.nonzero) entries[py::int_(e.variable)] = py::float_(e.value);
    nonzero = entries;
  }
  return py::dict(py::arg("slot") = c.slot, py::arg("role") = name_of(c.role), py::arg("bytes") = c.bytes,
                  py::arg("depends_on") = py::tuple(depends_on),
                  py::arg("indices") = fields.indices ? py::object(py::tuple(py::cast(c.indices))) : py::none(),
                  py::arg("value") = fields.value ? optional_of(c.value) : py::none(),
                  py::arg("count") = fields.count ? py::object(py::int_(c.count)) : py::none(),
                  py::arg("length") = fields.row ? py::object(py::int_(c.length)) : py::none(),
                  py::arg("nonzero") = nonzero, py::arg("size") = std::move(size));
}

py::dict description_values(const declaration::Description& d) {
  const auto callbacks = [](const std::vector<declaration::Callback>& list) {
    py::list out;
    for (const auto& c : list) out.append(callback_values(c, py::none()));
    return out;
  };
  py::list equations, group_slots, assertions, lists;
  for (const auto& e : d.equations)
    equations.append(py::dict(py::arg("index") = e.index, py::arg("range") = range_values(e.range),
                              py::arg("linearity") = name_of(e.linearity),
                              py::arg("switched_linear") = optional_of(e.switched_linear),
                              py::arg("methods") = callbacks(e.methods),
                              py::arg("param_methods") = callbacks(e.param_methods)));
  for (const auto& g : d.group_slots) group_slots.append(callback_values(g, optional_of(g.size)));
  for (const auto& a : d.assertions)
    assertions.append(py::dict(py::arg("range") = range_values(a.range), py::arg("message") = optional_of(a.message),
                               py::arg("identifier") = optional_of(a.identifier)));
  for (const auto& l : d.zero_crossings.lists) lists.append(py::make_tuple(l.present, l.count));
  py::list roles;
  for (const auto& r : d.variable_roles)
    roles.append(py::dict(py::arg("variable") = r.variable, py::arg("role") = r.role, py::arg("unit") = r.unit));
  return py::dict(py::arg("qualified_name") = optional_of(d.qualified_name),
                  py::arg("variable_count") = d.variable_count, py::arg("parameters") = py::cast(d.parameters),
                  py::arg("variable_roles") = roles, py::arg("equations") = equations,
                  py::arg("group_slots") = group_slots, py::arg("assertions") = assertions,
                  py::arg("zero_crossings") =
                      py::dict(py::arg("declared") = d.zero_crossings.declared, py::arg("lists") = py::tuple(lists)),
                  py::arg("setup") = d.setup, py::arg("cleanup") = d.cleanup);
}

std::vector<session::ParameterValue> parameter_values(const py::dict& params) {
  std::vector<session::ParameterValue> out;
  for (const auto& [key, value] : params) {
    session::ParameterValue v;
    v.name = py::str(key);
    if (py::isinstance<py::str>(value)) {
      v.text = value.cast<std::string>();
    } else if (py::isinstance<py::bool_>(value) ||
               py::str(py::type::of(value).attr("__name__")).cast<std::string>() == "bool_") {
      throw py::value_error("the value of parameter '" + v.name + "' is " + py::repr(value).cast<std::string>() +
                            ", a bool, not a number");
    } else {
      try {
        v.number = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
      } catch (const py::error_already_set&) {
        throw py::value_error("the value of parameter '" + v.name + "' is not a number");
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

tank::SimulationOptions simulation_options(double level0, double stop_time, const std::vector<double>& inflows,
                                           std::optional<double> output_interval, std::optional<double> rtol,
                                           std::vector<double> output_times = {}) {
  tank::SimulationOptions o;
  o.output_times = std::move(output_times);
  o.level0 = level0;
  o.stop_time = stop_time;
  o.inflows = inflows;
  if (output_interval) {
    // 0 would mean "the default" to the integrator; here it is bad input.
    try {
      tank::require_output_interval(*output_interval);
    } catch (const tank::ModelError& e) {
      throw session::BadInput(e.what());
    }
    o.output_interval = *output_interval;
  }
  if (rtol) o.relative_tolerance = *rtol;
  return o;
}

template <typename T>
py::array_t<T> array_of(std::size_t n, auto&& value) {
  py::array_t<T> a(static_cast<py::ssize_t>(n));
  auto m = a.template mutable_unchecked<1>();
  for (std::size_t i = 0; i < n; ++i) m(static_cast<py::ssize_t>(i)) = value(i);
  return a;
}

py::dict statistics(const tank::SimulationResult& r) {
  py::dict s;
  s["steps"] = r.steps;
  s["residual_evaluations"] = r.residual_evaluations;
  s["jacobian_evaluations"] = r.jacobian_evaluations;
  s["nonlinear_iterations"] = r.nonlinear_iterations;
  return s;
}

// The class of each kind of error: the package's one table of them
// (vorsa/_errors.py).
py::object error_class(errors::Kind kind) {
  return py::module_::import("vorsa._errors").attr("CLASSES")[py::str(std::string(errors::name(kind)))];
}

void set_error(errors::Kind kind, const std::exception& e) { PyErr_SetString(error_class(kind).ptr(), e.what()); }

// Thrown where a Python error is already set (by a signal handler that
// raised): the translator leaves that error to be raised.
struct PythonErrorSet {};

// Ctrl-C while C++ runs with the GIL released: every 20 ms at most the GIL is
// taken back and the interpreter's pending signal handlers run (Python runs
// them on its main thread only); one that raises, as SIGINT's does with
// KeyboardInterrupt, ends the run with that exception.
//
// With a time limit, a run still going when it passes ends with
// session::TimedOut (TimeoutError in Python).
class SignalPoll {
 public:
  SignalPoll() = default;
  explicit SignalPoll(std::optional<std::chrono::milliseconds> limit) : limit_(limit) {}

  void operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (limit_ && now - start_ > *limit_) throw session::TimedOut(session::run_time_limit_passed(*limit_));
    if (now - last_ < std::chrono::milliseconds(20)) return;
    last_ = now;
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
  }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

// Seconds as the time limits take them: positive, at most a day.
std::optional<std::chrono::milliseconds> time_limit(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  if (!(*seconds > 0.0) || !(*seconds <= 86400.0))
    throw py::value_error(fmt::format("the timeout must be positive seconds, at most one day, not {}", *seconds));
  return std::chrono::milliseconds(static_cast<long>(std::ceil(*seconds * 1000.0)));
}

// Bytes a contained child's address space may grow by, from the text
// --memory-limit takes; the default where none is given.
std::uint64_t memory_limit_of(const std::optional<std::string>& text) {
  if (!text) return contain::default_memory_limit();
  try {
    return contain::parse_memory_limit(*text);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(std::string("memory_limit: ") + e.what());
  }
}

// The limits of a contained simulation's child: each call into the module
// may take the run's time limit (the command line's default when none is
// given), and the address space grows as load's default allows.
session::ContainedLimits child_limits(std::optional<std::chrono::milliseconds> limit) {
  return {limit.value_or(contain::default_time_limit), contain::default_memory_limit()};
}

using declaration::Role;
using session::BoundModule;

bool is_doubles(Role r) {
  return r == Role::residual || r == Role::constant || r == Role::row || r == Role::derivatives;
}
bool is_int32(Role r) { return r == Role::assertion_check || r == Role::mode_flag || r == Role::int_flag; }
bool is_list(Role r) { return r == Role::index_list || r == Role::empty_list; }
// Results are frozen: their arrays are read-only.
template <typename A>
A frozen(A a) {
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// One double, not an array of them: as the eval form writes it.
bool is_single(const BoundModule::Output& o) {
  return (o.role == Role::residual || o.role == Role::constant) && o.bytes / 8 == 1;
}

// The int32s of a list before its -1 (none when no -1 was written).
std::vector<std::int32_t> list_of(const unsigned char* bytes, std::size_t n) {
  std::vector<std::int32_t> ints(n / 4);
  std::memcpy(ints.data(), bytes, ints.size() * 4);
  const auto end = std::find(ints.begin(), ints.end(), -1);
  if (end == ints.end()) return {};
  ints.erase(end, ints.end());
  return ints;
}

// A callback's output at one point as Module.eval gives it: a float, a
// float64 array, a list of ints, an int, bytes, or None.
py::object value_of(const BoundModule::Output& o, const unsigned char* bytes) {
  if (!o.callback) return py::none();
  if (is_doubles(o.role)) {
    const std::size_t n = o.bytes / 8;
    if (is_single(o)) {
      double v;
      std::memcpy(&v, bytes, 8);
      return py::float_(v);
    }
    py::array_t<double> a(static_cast<py::ssize_t>(n));
    std::memcpy(a.mutable_data(), bytes, n * 8);
    return frozen(std::move(a));
  }
  if (is_list(o.role)) return py::cast(list_of(bytes, o.bytes));
  if (o.role == Role::flag) return o.bytes >= 1 ? py::object(py::int_(bytes[0])) : py::none();
  if (is_int32(o.role)) {
    if (o.bytes < 4) return py::none();
    std::int32_t v;
    std::memcpy(&v, bytes, 4);
    return py::int_(v);
  }
  if (o.role == Role::unknown) return py::bytes(reinterpret_cast<const char*>(bytes), o.bytes);
  return py::none();
}

// Whether an assertion check wrote 0 at a point, and whether one wrote at all.
void assertion_of(const BoundModule::Output& o, const unsigned char* bytes, bool& checked, bool& failed) {
  if (!o.callback || o.role != Role::assertion_check || o.bytes < 4) return;
  std::int32_t v;
  std::memcpy(&v, bytes, 4);
  checked = true;
  failed = failed || v == 0;
}

// The outputs grouped as the Python side shows them: per equation (in
// order) its methods and param methods by slot, then the group slots.
struct Grouped {
  py::list equations;  // [(methods, param_methods)], one per equation
  py::dict group;
  Grouped(const BoundModule& b, auto&& value) {
    std::vector<std::pair<py::dict, py::dict>> by_equation(b.equation_count());
    for (std::size_t k = 0; k < b.outputs().size(); ++k) {
      const auto& o = b.outputs()[k];
      if (o.equation < 0)
        group[py::int_(o.slot)] = value(k);
      else
        (o.param ? by_equation.at(o.equation).second : by_equation.at(o.equation).first)[py::int_(o.slot)] = value(k);
    }
    for (auto& [methods, params] : by_equation) equations.append(py::make_tuple(methods, params));
  }
};

class Bound {
 public:
  explicit Bound(std::shared_ptr<const BoundModule> b) : b_(std::move(b)) {}

  std::size_t variable_count() const { return b_->variable_count(); }
  py::dict parameters() const {
    py::dict d;
    for (const auto& [name, value] : b_->parameter_values()) d[py::str(name)] = value;
    return d;
  }

  // One point: `x` holds variables 0, 1, ... (at most variable_count; the
  // rest are +0.0). Returns (the variables, all variable_count of them,
  // equations, group slots, checked, failed).
  py::tuple evaluate(const py::array_t<double, py::array::c_style | py::array::forcecast>& x, std::int32_t mode) const {
    const auto count = b_->variable_count();
    std::vector<double> point(count, 0.0);
    copy_point(x, point.data());
    std::size_t total = 0;
    for (const auto& o : b_->outputs()) total += o.bytes;
    std::vector<unsigned char> storage(total);
    std::vector<unsigned char*> out;
    out.reserve(b_->outputs().size());
    total = 0;
    for (const auto& o : b_->outputs()) {
      out.push_back(storage.data() + total);
      total += o.bytes;
    }
    b_->evaluate(point.data(), 1, &mode, true, out);
    bool checked = false, failed = false;
    for (std::size_t k = 0; k < out.size(); ++k) assertion_of(b_->outputs()[k], out[k], checked, failed);
    const Grouped g(*b_, [&](std::size_t k) { return value_of(b_->outputs()[k], out[k]); });
    py::array_t<double> variables(static_cast<py::ssize_t>(count));
    std::copy(point.begin(), point.end(), variables.mutable_data());
    return py::make_tuple(frozen(std::move(variables)), g.equations, g.group, checked, failed);
  }

  // Many points: `x` is (points, n) with n <= variable_count, `modes` one
  // mode per point or one for all. Evaluated with the GIL released; each
  // output is an array whose first axis is the point (doubles float64, with
  // a second axis unless one double; int32 roles int32; a flag uint8; a list
  // int32 (points, length); unknown uint8 (points, bytes)). Returns
  // (equations, group slots, checked, failed per point).
  py::tuple evaluate_many(const py::array_t<double, py::array::c_style | py::array::forcecast>& x,
                          const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& modes) const {
    const auto count = b_->variable_count();
    if (x.ndim() != 2) throw py::value_error("the variables must be a 2-d array, one row per point");
    const auto points = static_cast<std::size_t>(x.shape(0));
    const auto given = static_cast<std::size_t>(x.shape(1));
    if (given > count) declaration::require_known_variable(given - 1, count);
    const bool one_mode = modes.size() == 1;
    if (!one_mode && static_cast<std::size_t>(modes.size()) != points)
      throw py::value_error("give one mode, or one mode per point");
    const double* rows = x.data();
    std::vector<double> padded;
    if (given != count) {
      padded.assign(points * count, 0.0);
      for (std::size_t i = 0; i < points; ++i) std::copy_n(x.data() + i * given, given, padded.data() + i * count);
      rows = padded.data();
    }
    // Each output goes straight into its array where the array's layout is
    // the bytes the callback writes; lists (read up to their -1) and odd
    // sizes go through scratch rows first.
    const auto& outputs = b_->outputs();
    const auto n = static_cast<py::ssize_t>(points);
    std::vector<py::object> arrays(outputs.size());
    std::vector<std::vector<unsigned char>> scratch(outputs.size());
    std::vector<unsigned char*> out(outputs.size(), nullptr);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const auto& o = outputs[k];
      if (!o.callback) continue;
      const auto per = static_cast<py::ssize_t>(o.bytes / 8);
      if (is_doubles(o.role) && o.bytes % 8 == 0) {
        py::array_t<double> a = is_single(o) ? py::array_t<double>(n) : py::array_t<double>({n, per});
        out[k] = reinterpret_cast<unsigned char*>(a.mutable_data());
        arrays[k] = std::move(a);
      } else if (is_int32(o.role) && o.bytes == 4) {
        py::array_t<std::int32_t> a(n);
        out[k] = reinterpret_cast<unsigned char*>(a.mutable_data());
        arrays[k] = std::move(a);
      } else if ((o.role == Role::flag && o.bytes == 1) || o.role == Role::unknown) {
        py::array_t<std::uint8_t> a = o.role == Role::flag
                                          ? py::array_t<std::uint8_t>(n)
                                          : py::array_t<std::uint8_t>({n, static_cast<py::ssize_t>(o.bytes)});
        out[k] = a.mutable_data();
        arrays[k] = std::move(a);
      } else {
        scratch[k].resize(points * o.bytes);
        out[k] = scratch[k].data();
      }
    }
    {
      py::gil_scoped_release release;
      b_->evaluate(rows, points, modes.data(), one_mode, out);
    }
    py::array_t<bool> failed(n);
    bool checked = false;
    for (std::size_t i = 0; i < points; ++i) {
      bool f = false;
      for (std::size_t k = 0; k < outputs.size(); ++k)
        if (out[k]) assertion_of(outputs[k], out[k] + i * outputs[k].bytes, checked, f);
      failed.mutable_data()[i] = f;
    }
    const Grouped g(*b_, [&](std::size_t k) -> py::object {
      const auto& o = outputs[k];
      if (!o.callback) return py::none();
      if (arrays[k]) return frozen(py::array(arrays[k]));
      const unsigned char* data = out[k];
      if (is_list(o.role)) {
        const auto first = points ? list_of(data, o.bytes) : std::vector<std::int32_t>{};
        const auto len = static_cast<py::ssize_t>(first.size());
        py::array_t<std::int32_t> a({n, len});
        const std::size_t ints = o.bytes / 4;
        std::int32_t* dest = a.mutable_data();
        for (std::size_t i = 0; i < points; ++i) {
          // The list at point i: its ints before the first -1 (none when no -1 was written).
          const unsigned char* row = data + i * o.bytes;
          std::size_t length = 0;
          std::int32_t v = 0;
          while (length < ints && (std::memcpy(&v, row + 4 * length, 4), v != -1)) ++length;
          if (length == ints) length = 0;
          if (length != first.size())
            throw session::BadInput(fmt::format("the list of slot {} has {} entries at point 0 and {} at point {}",
                                                o.slot, first.size(), length, i));
          std::memcpy(dest + i * first.size(), row, 4 * length);
        }
        return frozen(std::move(a));
      }
      if (is_doubles(o.role)) {  // a size that is no whole number of doubles: the whole ones
        const auto per = static_cast<py::ssize_t>(o.bytes / 8);
        py::array_t<double> a = is_single(o) ? py::array_t<double>(n) : py::array_t<double>({n, per});
        for (std::size_t i = 0; i < points; ++i)
          std::memcpy(a.mutable_data() + i * static_cast<std::size_t>(per), data + i * o.bytes,
                      static_cast<std::size_t>(per) * 8);
        return frozen(std::move(a));
      }
      if (is_int32(o.role) && o.bytes >= 4) {
        py::array_t<std::int32_t> a(n);
        for (std::size_t i = 0; i < points; ++i) std::memcpy(a.mutable_data() + i, data + i * o.bytes, 4);
        return frozen(std::move(a));
      }
      return py::none();  // none, or a flag or int32 role that writes nothing
    });
    return py::make_tuple(g.equations, g.group, checked, frozen(std::move(failed)));
  }

  // For benchmarks: the block's address and each output's callback address (0
  // where none is registered), in the order of the outputs.
  py::tuple addresses() const {
    py::list callbacks;
    for (const auto& o : b_->outputs()) callbacks.append(reinterpret_cast<std::uintptr_t>(o.callback));
    return py::make_tuple(reinterpret_cast<std::uintptr_t>(b_->block()), callbacks);
  }

 private:
  void copy_point(const py::array_t<double, py::array::c_style | py::array::forcecast>& x, double* point) const {
    const auto count = b_->variable_count();
    if (x.ndim() != 1) throw py::value_error("the variables of one point must be a 1-d array");
    const auto given = static_cast<std::size_t>(x.shape(0));
    if (given > count) declaration::require_known_variable(given - 1, count);
    std::copy_n(x.data(), given, point);
  }

  std::shared_ptr<const BoundModule> b_;
};

// The columns of sweep rows: what simulate_rows and simulate_grid return.
py::dict sweep_rows(const session::SweepRow* out, std::size_t rows) {
  py::dict d;
  py::list names;
  for (const auto reason : {tank::StopReason::stop_time, tank::StopReason::empty, tank::StopReason::failure}) {
    if (static_cast<std::size_t>(reason) != names.size()) throw std::logic_error("StopReason's numbers changed");
    names.append(session::stop_reason_name(reason));
  }
  d["stop_reason_names"] = names;
  // Codes into stop_reason_names, the StopReason's own numbers.
  d["stop_reason"] =
      array_of<std::int8_t>(rows, [&](std::size_t i) { return static_cast<std::int8_t>(out[i].reason); });
  d["end_time"] = array_of<double>(rows, [&](std::size_t i) { return out[i].end_time; });
  d["final_level"] = array_of<double>(rows, [&](std::size_t i) { return out[i].final_level; });
  d["final_flow"] = array_of<double>(rows, [&](std::size_t i) { return out[i].final_flow; });
  d["rows"] = array_of<std::int64_t>(rows, [&](std::size_t i) { return static_cast<std::int64_t>(out[i].rows); });
  d["steps"] = array_of<std::int64_t>(rows, [&](std::size_t i) { return out[i].steps; });
  d["residual_evaluations"] = array_of<std::int64_t>(rows, [&](std::size_t i) { return out[i].residual_evaluations; });
  d["jacobian_evaluations"] = array_of<std::int64_t>(rows, [&](std::size_t i) { return out[i].jacobian_evaluations; });
  d["nonlinear_iterations"] = array_of<std::int64_t>(rows, [&](std::size_t i) { return out[i].nonlinear_iterations; });
  py::list errors;
  for (std::size_t i = 0; i < rows; ++i) {
    const auto kind = out[i].error_kind;
    if (kind == session::SweepRow::ErrorKind::none) continue;
    const char* name = kind == session::SweepRow::ErrorKind::bad_input   ? "bad_input"
                       : kind == session::SweepRow::ErrorKind::assertion ? "assertion"
                       : kind == session::SweepRow::ErrorKind::module    ? "module"
                                                                         : "failure";
    const auto& a = out[i].assertion;
    errors.append(py::make_tuple(i, name, out[i].error, a.message, a.identifier, a.location));
  }
  d["errors"] = errors;
  return d;
}

class Module {
 public:
  explicit Module(std::shared_ptr<const session::LoadedModule> m) : m_(std::move(m)) {}

  const std::string& path() const { return m_->path(); }
  py::object description() const { return to_python(declaration::to_json(m_->description())); }
  py::dict declaration() const { return description_values(m_->description()); }
  const std::vector<std::string>& parameter_names() const { return m_->parameter_names(); }
  const std::vector<std::string>& unread_parameters() const { return m_->unread_parameters(); }

  // The index of each key of a mapping of variables: an int is the index, a
  // str an index in digits or a role of the tank's variables ("level").
  std::vector<std::size_t> variable_indices(const py::list& keys) const {
    std::vector<inputs::VariableKey> parsed;
    for (const auto& key : keys) {
      if (py::isinstance<py::bool_>(key)) throw py::value_error("a variable index is an int or a role, not a bool");
      if (py::isinstance<py::int_>(key)) {
        const auto index = key.cast<long long>();
        if (index < 0) throw py::value_error("variable indices must not be negative");
        parsed.push_back({static_cast<std::size_t>(index), "", py::repr(key).cast<std::string>()});
      } else if (py::isinstance<py::str>(key)) {
        auto k = inputs::parse_variable_key(key.cast<std::string>());
        k.text = py::repr(key).cast<std::string>();
        parsed.push_back(std::move(k));
      } else {
        throw py::value_error("a variable is given by its index (an int) or by its role (a str), not by " +
                              py::repr(key).cast<std::string>());
      }
    }
    const auto& roles = m_->description().variable_roles;
    return inputs::resolve_variables(parsed,
                                     [&](std::string_view role) { return tank::variable_of_role(roles, role); });
  }

  py::object evaluate(const py::dict& params, const std::vector<std::pair<std::size_t, double>>& variables,
                      std::int32_t mode, bool allow_missing) const {
    const auto parameters = session::parameters(*m_, parameter_values(params), allow_missing);
    nlohmann::json j;
    {
      py::gil_scoped_release release;  // while it waits for simulations on other threads, too
      j = session::evaluate(*m_, parameters, variables, mode);
    }
    return to_python(j);
  }

  Bound bind(const py::dict& params, bool allow_missing) const {
    const auto parameters = session::parameters(*m_, parameter_values(params), allow_missing);
    return Bound(std::make_shared<const BoundModule>(m_, parameters));
  }

  py::dict solve(const py::dict& params, bool for_flow, double known, std::optional<double> guess,
                 bool allow_missing) const {
    const auto parameters = session::parameters(*m_, parameter_values(params), allow_missing);
    session::SolveOutcome o;
    {
      py::gil_scoped_release release;
      o = session::solve(*m_, parameters, for_flow, known, guess);
    }
    const auto& trace = o.result.trace;
    py::dict d;
    d["component"] = o.component;
    d["unknown"] = o.for_flow ? "flow" : "level";
    d["variable"] = o.variable;
    d["known_variable"] = o.known_variable;
    d["known"] = o.known;
    d["guess"] = o.guess;
    d["converged"] = o.result.converged;
    d["value"] = o.result.value;
    d["residual"] = o.result.residual;
    d["iterations"] = o.result.iterations;
    d["message"] = o.result.message;
    d["failure"] = o.result.converged
                       ? std::string()
                       : tank::not_converged(o.result, o.for_flow ? tank::Unknown::flow : tank::Unknown::level);
    d["trace_value"] = array_of<double>(trace.size(), [&](std::size_t i) { return trace[i].value; });
    d["trace_residual"] = array_of<double>(trace.size(), [&](std::size_t i) { return trace[i].residual; });
    return d;
  }

  py::dict simulate(const py::dict& params, double level0, double stop_time, const std::vector<double>& inflows,
                    std::optional<double> output_interval, std::optional<double> rtol,
                    const std::vector<double>& output_times, bool allow_missing, std::optional<double> timeout,
                    bool contained) const {
    const auto limit = time_limit(timeout);
    const auto parameters = session::parameters(*m_, parameter_values(params), allow_missing);
    const auto options = simulation_options(level0, stop_time, inflows, output_interval, rtol, output_times);
    session::SimulateOutcome o;
    {
      py::gil_scoped_release release;
      if (contained)
        o = session::simulate_contained(*m_, parameters, options, limit, child_limits(limit));
      else
        o = session::simulate(*m_, parameters, options, SignalPoll(limit));
    }
    const auto& r = o.result;
    py::dict d;
    d["component"] = o.component;
    d["level_variable"] = o.level_variable;
    d["flow_variable"] = o.flow_variable;
    d["inflow_variables"] = o.inflow_variables;
    d["coefficient"] = o.coefficient;
    d["t"] = array_of<double>(r.samples.size(), [&](std::size_t i) { return r.samples[i].time; });
    d["level"] = array_of<double>(r.samples.size(), [&](std::size_t i) { return r.samples[i].level; });
    d["flow"] = array_of<double>(r.samples.size(), [&](std::size_t i) { return r.samples[i].flow; });
    d["stop_reason"] = session::stop_reason_name(r.reason);
    d["end_time"] = r.end_time;
    d["root_precision"] = r.root_precision;
    d["output_interval"] = r.output_interval;
    d["message"] = r.message;
    d["failure"] = r.reason == tank::StopReason::failure ? tank::integration_failure(r) : std::string();
    d["statistics"] = statistics(r);
    return d;
  }

  py::dict simulate_rows(const py::dict& params, const std::vector<std::string>& names,
                         const py::array_t<double, py::array::c_style | py::array::forcecast>& values, double level0,
                         double stop_time, const std::vector<double>& inflows, std::optional<double> output_interval,
                         std::optional<double> rtol, std::shared_ptr<session::Cancellation> cancel,
                         const std::optional<py::function>& on_row, bool allow_missing) const {
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(1)) != names.size())
      throw py::value_error("values must be a 2-d array with one column per varied parameter");
    std::vector<session::ParameterValue> given = parameter_values(params);
    for (const auto& n : names) given.push_back({n, 0.0, {}});  // checks the varied names too
    const auto base = session::parameters(*m_, given, allow_missing);
    const auto options = simulation_options(level0, stop_time, inflows, output_interval, rtol);
    std::vector<session::SweepRow> out;
    {
      py::gil_scoped_release release;
      SignalPoll poll;
      out = session::simulate_rows(*m_, base, names, values.data(), static_cast<std::size_t>(values.shape(0)), options,
                                   cancel.get(), [&](std::size_t done) {
                                     poll();
                                     if (on_row) {
                                       const py::gil_scoped_acquire gil;
                                       (*on_row)(done);
                                     }
                                   });
    }
    py::dict d = sweep_rows(out.data(), out.size());
    d["completed"] = out.size();
    return d;
  }

  // simulate_rows over the whole grid on `threads` threads of the C++ side,
  // which pull points as they free up: the columns of the points that ran,
  // with "point" their rows of values. Ctrl-C (on the main thread) or an
  // exception of on_progress(done) stops the threads before their next
  // points; that exception is then "stopped_by" (else None).
  py::dict simulate_grid(const py::dict& params, const std::vector<std::string>& names,
                         const py::array_t<double, py::array::c_style | py::array::forcecast>& values,
                         const py::array_t<double, py::array::c_style | py::array::forcecast>& option_values,
                         std::optional<std::size_t> level0_column, std::optional<std::size_t> stop_time_column,
                         std::optional<std::size_t> rtol_column,
                         const std::vector<std::pair<std::size_t, std::size_t>>& inflow_columns, double level0,
                         double stop_time, const std::vector<double>& inflows, std::optional<double> output_interval,
                         std::optional<double> rtol, std::size_t threads, std::size_t chunk,
                         const std::optional<py::function>& on_progress, bool contained,
                         std::optional<double> timeout) const {
    const auto limit = time_limit(timeout);
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(1)) != names.size())
      throw py::value_error("values must be a 2-d array with one column per varied parameter");
    session::GridPoints points;
    points.names = names;
    points.values = values.data();
    points.rows = static_cast<std::size_t>(values.shape(0));
    if (option_values.ndim() != 2 || static_cast<std::size_t>(option_values.shape(0)) != points.rows)
      throw py::value_error("option_values must be a 2-d array with one row per row of values");
    points.option_values = option_values.data();
    points.option_width = static_cast<std::size_t>(option_values.shape(1));
    for (const auto c : {level0_column, stop_time_column, rtol_column})
      if (c && *c >= points.option_width) throw py::value_error("an option column beyond option_values");
    for (const auto& [k, c] : inflow_columns)
      if (c >= points.option_width) throw py::value_error("an option column beyond option_values");
    points.level0_column = level0_column;
    points.stop_time_column = stop_time_column;
    points.rtol_column = rtol_column;
    points.inflow_columns = inflow_columns;
    if (threads < 1) throw py::value_error("threads must be at least 1");
    std::vector<session::ParameterValue> given = parameter_values(params);
    for (const auto& n : names) given.push_back({n, 0.0, {}});  // checks the varied names too
    const auto base = session::parameters(*m_, given, false);
    const auto options = simulation_options(level0, stop_time, inflows, output_interval, rtol);
    session::GridSchedule schedule;
    schedule.threads = threads;
    schedule.chunk = chunk;
    schedule.wake_on_chunks = on_progress.has_value();
    std::vector<session::SweepRow> out(points.rows);
    std::vector<unsigned char> ran(points.rows, 0);
    py::object stopped_by = py::none();
    const auto wait = [&](std::size_t done) {
      const py::gil_scoped_acquire gil;
      try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (on_progress) (*on_progress)(done);
        return true;
      } catch (py::error_already_set& e) {
        stopped_by = e.value();
        return false;
      }
    };
    int interrupted = 0;
    {
      py::gil_scoped_release release;
      if (contained)
        interrupted = session::simulate_grid_contained(*m_, base, points, options, schedule, out.data(), ran.data(),
                                                       wait, child_limits(limit));
      else
        session::simulate_grid(*m_, base, points, options, schedule, out.data(), ran.data(), wait);
    }
    if (interrupted) {
      // The signal killed the child; under the interpreter's handlers again it
      // is what stopped the sweep (KeyboardInterrupt for Ctrl-C).
      ::raise(interrupted);
      try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      } catch (py::error_already_set& e) {
        stopped_by = e.value();
      }
    }
    std::vector<std::size_t> which;
    which.reserve(points.rows);
    for (std::size_t i = 0; i < points.rows; ++i)
      if (ran[i]) which.push_back(i);
    std::vector<session::SweepRow> kept;
    if (which.size() < points.rows) {
      kept.reserve(which.size());
      for (const auto i : which) kept.push_back(std::move(out[i]));
      out = std::move(kept);
    }
    py::dict d = sweep_rows(out.data(), out.size());
    d["point"] =
        array_of<std::int64_t>(which.size(), [&](std::size_t i) { return static_cast<std::int64_t>(which[i]); });
    d["stopped_by"] = stopped_by;
    return d;
  }

  // Seconds that the rows take on `threads` plain C++ threads, each its
  // equal share of them in one simulate_rows call: what the machine gives
  // without any of the package's scheduling, for the benchmarks.
  double time_rows_on_threads(const py::dict& params, const std::vector<std::string>& names,
                              const py::array_t<double, py::array::c_style | py::array::forcecast>& values,
                              double level0, double stop_time, std::size_t threads) const {
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(1)) != names.size() || threads < 1)
      throw py::value_error("values must be a 2-d array with one column per varied parameter, threads at least 1");
    std::vector<session::ParameterValue> given = parameter_values(params);
    for (const auto& n : names) given.push_back({n, 0.0, {}});
    const auto base = session::parameters(*m_, given, false);
    const auto options = simulation_options(level0, stop_time, {}, std::nullopt, std::nullopt);
    const auto rows = static_cast<std::size_t>(values.shape(0));
    const double* data = values.data();
    py::gil_scoped_release release;
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> pool;
      for (std::size_t t = 0; t < threads; ++t) {
        const std::size_t a = rows * t / threads, b = rows * (t + 1) / threads;
        pool.emplace_back(
            [&, a, b] { session::simulate_rows(*m_, base, names, data + a * names.size(), b - a, options); });
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  py::dict tank_roles() const {
    session::TankRoles roles;
    {
      py::gil_scoped_release release;
      roles = session::tank_roles(*m_);
    }
    py::dict d;
    d["component"] = roles.layout.component;
    d["level_variable"] = roles.layout.level;
    d["flow_variable"] = roles.layout.flow;
    d["inflow_variables"] = roles.layout.inflows;
    py::dict parameters;
    for (const auto& [name, role] : roles.parameters) parameters[py::str(name)] = role;
    d["parameters"] = parameters;
    return d;
  }

 private:
  std::shared_ptr<const session::LoadedModule> m_;
};

}  // namespace

namespace vorsa::python {
void add_fmu_bindings(py::module_& m);  // fmu_bindings.cpp
}

// The options lib/'s messages name, as Python's keyword arguments.
constexpr errors::OptionSpelling python_options{{
    {errors::Option::allow_missing, "allow_missing=True"},
    {errors::Option::memory_limit, "memory_limit"},
    {errors::Option::timeout, "timeout"},
    {errors::Option::run_timeout, "timeout"},
    {errors::Option::fmi_version, "fmi_version"},
    {errors::Option::output_file, "output_file"},
}};

PYBIND11_MODULE(_core, m) {
  m.doc() = "The stand-in host and the vorsa tool's code; the package vorsa builds its public API on it.";
  errors::set_option_spelling(python_options);
  // A signal during a contained run kills the child and comes back here to
  // be raised in Python, instead of ending the interpreter.
  contain::set_signal_mode(contain::SignalMode::report);
  // The interpreter reads the host's record only through the session, whose
  // RecordingSection turns it on: outside, a sweep's parameter blocks and a
  // module's host calls from its callbacks would grow it without end.
  host::host().set_recording(false);

  static py::exception<session::ModuleFailure> module_error(m, "ModuleError", PyExc_RuntimeError);
  static py::object assertion_failed = py::reinterpret_borrow<py::object>(module_error);
  {
    // AssertionFailed(ModuleError): the module's assertion refused the
    // parameters; carries message, identifier and location.
    py::object type = py::reinterpret_steal<py::object>(
        PyErr_NewException("vorsa._core.AssertionFailed", module_error.ptr(), nullptr));
    m.attr("AssertionFailed") = type;
    assertion_failed = type;
  }
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PythonErrorSet&) {
      // already set: raised as it stands
    } catch (const tank::AssertionFailed& e) {
      const py::object type = error_class(errors::Kind::assertion);
      py::object error = type(e.what());
      error.attr("message") = e.failure.message;
      error.attr("identifier") = e.failure.identifier;
      error.attr("location") = e.failure.location;
      PyErr_SetObject(type.ptr(), error.ptr());
    } catch (const session::ModuleFailure& e) {
      set_error(errors::Kind::module, e);
    } catch (const host::LoadError& e) {
      set_error(errors::Kind::module, e);
    } catch (const session::MissingFile& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());  // bad input, as the file system says it
    } catch (const session::BadInput& e) {
      set_error(errors::Kind::bad_input, e);
    } catch (const session::TooManyRows& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const session::Interrupted& e) {
      // The interpreter's handlers are back: the signal goes to them now, so
      // that SIGINT is KeyboardInterrupt and SIGTERM ends the process as
      // Python's SIGTERM disposition says.
      ::raise(e.signal);
      if (PyErr_CheckSignals() == 0) PyErr_SetString(PyExc_InterruptedError, e.what());
    } catch (const session::TimedOut& e) {
      set_error(errors::Kind::time_limit, e);
    } catch (const fmu_export::ChecksFailed& e) {
      const py::object type = error_class(errors::Kind::check_failed);
      py::object error = type(e.what(), e.failed);
      PyErr_SetObject(type.ptr(), error.ptr());
    } catch (const declaration::DeclarationError& e) {
      set_error(errors::Kind::bad_input, e);
    } catch (const inputs::UsageError& e) {
      set_error(errors::Kind::bad_input, e);
    } catch (const output::OutputError& e) {
      set_error(errors::Kind::tool, e);
    } catch (const contain::EnvironmentError& e) {
      set_error(errors::Kind::tool, e);
    }
  });

  py::class_<session::Cancellation, std::shared_ptr<session::Cancellation>>(
      m, "Cancellation",
      "Stops the runs it is given to (Module.simulate_rows) at their next row, from any thread: a run returns the rows "
      "it finished ('completed' says how many). A simulation in progress is not cut short.")
      .def(py::init<>())
      .def("cancel", &session::Cancellation::cancel, "stop the runs at their next row")
      .def_property_readonly("cancelled", &session::Cancellation::cancelled, "whether cancel() was called");

  py::class_<Bound>(m, "Bound", "A module with its parameters bound: its setup ran once; evaluates every callback.")
      .def_property_readonly("variable_count", &Bound::variable_count, "how many variables the equations span")
      .def_property_readonly("parameters", &Bound::parameters, "the parameters the setup asks for, with their values")
      .def("evaluate", &Bound::evaluate, py::arg("variables"), py::arg("mode"),
           "every callback at one point: (variables, equations [(methods, param_methods)], group slots, checked, "
           "failed)")
      .def("_addresses", &Bound::addresses, "(block, [callback per output]) as integers, for benchmarks")
      .def("evaluate_many", &Bound::evaluate_many, py::arg("variables"), py::arg("modes"),
           "every callback at each row of variables, the GIL released: as evaluate, each value an array over the "
           "points and failed a bool array");

  py::class_<Module>(m, "Module", "A module loaded into this process's stand-in host.")
      .def_property_readonly("path", &Module::path, "the module file as given to load")
      .def_property_readonly("description", &Module::description,
                             "the declaration as inspect --json describes it (a fresh copy)")
      .def_property_readonly("declaration", &Module::declaration,
                             "the declaration as the fields of vorsa.Declaration and the classes it holds")
      .def_property_readonly("parameter_names", &Module::parameter_names, "the names the setup asks for, in order")
      .def_property_readonly("unread_parameters", &Module::unread_parameters,
                             "the names the setup asks for that no equation reads, in order")
      .def("variable_indices", &Module::variable_indices, py::arg("keys"),
           "the index of each key of a mapping of variables: an index, or a role of the tank's variables")
      .def("evaluate", &Module::evaluate, py::arg("params"), py::arg("variables"), py::arg("mode"),
           py::arg("allow_missing") = false, "every callback's output at one point, as eval --json --bits prints it")
      .def("bind", &Module::bind, py::arg("params"), py::arg("allow_missing") = false,
           "the parameters bound: the setup runs once")
      .def("solve", &Module::solve, py::arg("params"), py::arg("for_flow"), py::arg("known"), py::arg("guess"),
           py::arg("allow_missing") = false, "equation 0 solved by Newton's method, as vorsa solve does")
      .def("simulate", &Module::simulate, py::arg("params"), py::arg("level0"), py::arg("stop_time"),
           py::arg("inflows"), py::arg("output_interval"), py::arg("rtol"), py::arg("output_times"),
           py::arg("allow_missing") = false, py::arg("timeout") = py::none(), py::arg("contained") = true,
           "the tank integrated with IDA, as vorsa simulate does; rows at output_times when not empty; "
           "TimeoutError past `timeout` seconds. Contained: in a child process, whose crash, hang or exit is "
           "ModuleError or TimeoutError")
      .def("simulate_rows", &Module::simulate_rows, py::arg("params"), py::arg("names"), py::arg("values"),
           py::arg("level0"), py::arg("stop_time"), py::arg("inflows"), py::arg("output_interval"), py::arg("rtol"),
           py::arg("cancel") = nullptr, py::arg("on_row") = py::none(), py::arg("allow_missing") = false,
           "one simulation per row of values, the GIL released, summarised.\n\n"
           "cancel: a Cancellation; once it is cancelled the rows not yet started are not run, and the columns hold "
           "the rows finished ('completed'). on_row: called with the number of rows finished after each row (with "
           "the GIL; an exception it raises ends the run; it must not load a module). Ctrl-C on the main thread ends "
           "the run with KeyboardInterrupt after the current row.")
      .def("simulate_grid", &Module::simulate_grid, py::arg("params"), py::arg("names"), py::arg("values"),
           py::arg("option_values"), py::arg("level0_column"), py::arg("stop_time_column"), py::arg("rtol_column"),
           py::arg("inflow_columns"), py::arg("level0"), py::arg("stop_time"), py::arg("inflows"),
           py::arg("output_interval"), py::arg("rtol"), py::arg("threads"), py::arg("chunk") = 0,
           py::arg("on_progress") = py::none(), py::arg("contained") = false, py::arg("timeout") = py::none(),
           "simulate_rows over every row of values on `threads` C++ threads that pull chunks of rows (`chunk` at a "
           "time, 0: shrinking with what is left), the GIL released; the varied run options are the columns of "
           "option_values that level0_column, stop_time_column, rtol_column and inflow_columns [(K, column)] name. "
           "The columns of the rows that ran, 'point' their rows. on_progress(done) is called as chunks finish; "
           "Ctrl-C, or an exception it raises, stops the threads before their next rows and is 'stopped_by'. "
           "contained: the threads in one child process, each call into the module within `timeout` seconds (10 by "
           "default); the child's crash, hang or exit is ModuleError or TimeoutError, and Ctrl-C ends the "
           "simulations running")
      .def("_time_rows_on_threads", &Module::time_rows_on_threads, py::arg("params"), py::arg("names"),
           py::arg("values"), py::arg("level0"), py::arg("stop_time"), py::arg("threads"),
           "seconds the rows take on `threads` plain C++ threads, an equal share each, for benchmarks")
      .def("tank_roles", &Module::tank_roles, "the tank's level, flow and inflow variables and its parameters' roles");

  m.def(
      "load",
      [](const std::string& path, std::optional<double> timeout, std::optional<std::string> memory_limit) {
        const auto limit = time_limit(timeout).value_or(session::default_load_timeout);
        const auto memory = memory_limit_of(memory_limit);
        std::shared_ptr<const session::LoadedModule> loaded;
        {
          py::gil_scoped_release release;
          loaded = session::LoadedModule::load(path, limit, memory);
        }
        return Module(std::move(loaded));
      },
      py::arg("path"), py::arg("timeout"), py::arg("memory_limit") = py::none(),
      "declares the module in a child process, then loads it into this one");

  m.def(
      "assertion_sentence",
      [](std::string message, std::string identifier, std::string location,
         std::vector<std::pair<std::string, double>> zeros) {
        return tank::assertion_sentence(
            {std::move(message), std::move(identifier), std::move(location), std::move(zeros)});
      },
      py::arg("message"), py::arg("identifier"), py::arg("location"), py::arg("zeros"),
      "the assertion's refusal as every face says it: location, message, identifier and the parameters at 0");

  m.def("require_known_variable", &declaration::require_known_variable, py::arg("index"), py::arg("count"),
        "ValueError, with vorsa eval's message, unless index is below count (the module's variable count)");

  m.def(
      "check",
      [](const std::string& path, const std::vector<std::string>& include, const std::vector<std::string>& exclude,
         std::optional<std::uint64_t> seed, std::int64_t cases, std::int64_t threads, const py::object& progress,
         std::optional<double> timeout, std::optional<std::string> memory_limit) {
        const auto limit = time_limit(timeout);
        const auto memory = memory_limit_of(memory_limit);
        std::function<void(std::size_t, std::size_t)> report;
        if (!progress.is_none())
          report = [&progress](std::size_t done, std::size_t total) {
            py::gil_scoped_acquire acquire;
            progress(done, total);
          };
        nlohmann::json j;
        {
          py::gil_scoped_release release;
          j = session::check(path, include, exclude, seed, cases, threads, report, limit, memory);
        }
        return to_python(j);
      },
      py::arg("path"), py::arg("include"), py::arg("exclude"), py::arg("seed"), py::arg("cases"), py::arg("threads"),
      py::arg("progress") = py::none(), py::arg("timeout") = py::none(), py::arg("memory_limit") = py::none(),
      "vorsa check on one module, every check in a child process; progress(done, total) after each");

  py::list kinds;
  for (const auto& k : errors::kind_names) kinds.append(std::string(k.name));
  m.attr("error_kinds") = kinds;
  m.attr("check_defaults") =
      py::dict(py::arg("cases") = check::default_cases, py::arg("threads") = check::default_threads);

  vorsa::python::add_fmu_bindings(m);
}
