// Describing a declaration and evaluating its callbacks: the typed model of
// declaration.h, built from the stand-in host's probes.
#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "declaration.h"
#include "format.h"
#include "probe.h"
#include "tank.h"

namespace vorsa::declaration {

namespace {

// Index lists name variables; anything from here up is not an index.
constexpr std::int32_t largest_index_bound = 1 << 20;

// The -1 has to come last and every entry before it has to lie in [0, 1048576): {3, 7, -1} passes,
// {3, -1, 7} does not, and a lone {-1} passes as a list with no entries.
bool is_index_list(const std::vector<std::int32_t>& ints) {
  if (ints.empty() || ints.back() != -1) return false;
  return std::all_of(ints.begin(), ints.end() - 1, [](std::int32_t i) { return i >= 0 && i < largest_index_bound; });
}

// A probed callback: its role, and for a run of doubles that reads no
// variable whether it is still to be told apart (row or derivatives) once
// the index lists are known.
struct Finding {
  Role role = Role::none;
  bool undecided_doubles = false;
  host::CallbackProbe probe;
};

// The first matching test wins, so their order carries meaning. Index lists are tried before the
// double sizes because {3, -1} is 8 bytes long and would otherwise be taken for a single double. A
// 4-byte write that is neither an independent -1 nor 0 or 1 matches no later size test and ends as
// unknown, as does a 12-byte write that is no index list.
Finding classify(const host::CallbackProbe& p) {
  Finding f;
  f.probe = p;
  constexpr std::size_t double_bytes = 8, int32_bytes = 4;
  if (p.bytes == 0) {
    f.role = Role::none;
  } else if (!p.contiguous || !p.same_size) {
    f.role = Role::unknown;
  } else if (p.bytes == 1) {
    f.role = Role::flag;
  } else if (p.bytes % int32_bytes == 0 && p.independent() && is_index_list(host::int32s_of(p.sample))) {
    f.role = p.bytes == int32_bytes ? Role::empty_list : Role::index_list;
  } else if (p.bytes == int32_bytes && p.zero_or_one) {
    // The mode outranks the other inputs: a 0-or-1 value that follows both the mode and a variable
    // becomes mode_flag, not assertion_check.
    f.role = p.on_mode ? Role::mode_flag : (p.on_parameters || p.on_variables) ? Role::assertion_check : Role::int_flag;
  } else if (p.bytes == double_bytes) {
    f.role = p.on_variables ? Role::residual : Role::constant;
  } else if (p.bytes % double_bytes == 0) {
    // Two or more doubles. The role is final when they read the variables; otherwise it is
    // provisional, and settle_variable_count() may turn it into row.
    f.role = Role::derivatives;
    f.undecided_doubles = !p.on_variables;
  } else {
    f.role = Role::unknown;
  }
  return f;
}

std::optional<Range> range_of(const source_range* r) {
  if (!r) return std::nullopt;
  Range out{.text = format::format_range(*r),
            .qualified_name = std::nullopt,
            .begin_line = r->begin_line,
            .begin_column = r->begin_column,
            .end_line = r->end_line,
            .end_column = r->end_column};
  // Assigned only when non-null, since a std::string cannot be built from a null pointer.
  if (r->qualified_name) out.qualified_name = r->qualified_name;
  return out;
}

std::optional<std::string> text_of(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// The fields of the role that only the sample can give: indices, a constant
// flag's value, a row's non-zero entries, a count of derivatives.
void fill_role_fields(Callback& c, const host::CallbackProbe& p) {
  // Pushed in the order of the Input enumerators, which is the order the forms list them in.
  if (p.on_variables) c.depends_on.push_back(Input::variables);
  if (p.on_parameters) c.depends_on.push_back(Input::parameters);
  if (p.on_mode) c.depends_on.push_back(Input::mode);
  switch (c.role) {
    case Role::index_list:
    case Role::empty_list:
      c.indices = host::int32s_of(p.sample);
      // classify() gives these two roles only to a sequence that ends in -1, so there is always an
      // element to drop: {3, 7, -1} leaves {3, 7} and {-1} leaves an empty list.
      c.indices.pop_back();
      break;
    case Role::flag:
      // The sampled byte stands for the callback only when no input can change it; otherwise value
      // stays empty.
      if (!c.depends_on_anything()) c.value = p.sample.bytes[0];
      break;
    case Role::int_flag:
      c.value = host::int32s_of(p.sample)[0];
      break;
    case Role::row: {
      const auto values = host::doubles_of(p.sample);
      c.length = values.size();
      // The test is on the bit pattern, so a -0.0 coefficient is kept as an entry; comparing with
      // 0.0 would drop it.
      for (std::size_t i = 0; i < values.size(); ++i)
        if (std::bit_cast<std::uint64_t>(values[i]) != 0) c.nonzero.push_back({i, values[i]});
      break;
    }
    case Role::derivatives:
      c.count = c.bytes / 8;
      break;
    default:
      break;
  }
}

// The callbacks of a declaration with their findings, in the order of the
// description: per equation its methods and param methods, then the group.
struct Probed {
  struct Entry {
    int slot;
    qel_callback_fn* callback;
    Finding finding;
  };
  std::vector<std::vector<Entry>> methods, param_methods;
  std::vector<Entry> group;

  // Entries are passed by mutable reference, which settle_variable_count() relies on to write the
  // settled roles back.
  template <typename Fn>
  void each(Fn&& fn) {
    for (auto* lists : {&methods, &param_methods})
      for (auto& list : *lists)
        for (auto& entry : list) fn(entry);
    for (auto& entry : group) fn(entry);
  }
};

Probed probe_all(const host::Declaration& d, const host::CallbackProber& prober) {
  Probed out;
  // One list per equation even where it stays empty, so that describe_declaration() can index both
  // vectors by equation number.
  out.methods.resize(d.equations.size());
  out.param_methods.resize(d.equations.size());
  auto entry = [&](const auto& binding) {
    return Probed::Entry{binding.slot, binding.callback, classify(prober.probe(binding.callback))};
  };
  for (std::size_t e = 0; e < d.equations.size(); ++e) {
    for (const auto& m : d.equations[e].methods) out.methods[e].push_back(entry(m));
    for (const auto& m : d.equations[e].param_methods) out.param_methods[e].push_back(entry(m));
  }
  for (const auto& g : d.group_slots) out.group.push_back(entry(g));
  return out;
}

// The variable count (host::variable_count) of the index lists and of the
// runs of doubles that read no variable and are at least as long as the
// lists span: those are the coefficient rows, the shorter ones derivatives.
std::size_t settle_variable_count(Probed& probed) {
  // Two passes are needed: a run of doubles can be judged only after every index list of the whole
  // declaration has been collected.
  std::vector<std::vector<std::int32_t>> lists;
  probed.each([&](Probed::Entry& en) {
    if (en.finding.role == Role::index_list) lists.push_back(host::int32s_of(en.finding.probe.sample));
  });
  const std::size_t listed = host::variable_count(lists, {});
  std::vector<std::size_t> rows;
  probed.each([&](Probed::Entry& en) {
    if (!en.finding.undecided_doubles) return;
    const std::size_t doubles = en.finding.probe.bytes / 8;
    // If the largest listed index is 4, the lists span 5 variables: an undecided run of 6 doubles
    // becomes a row and raises the final count to 6, while a run of 3 becomes derivatives.
    en.finding.role = doubles >= listed ? Role::row : Role::derivatives;
    if (en.finding.role == Role::row) rows.push_back(doubles);
  });
  return host::variable_count(lists, rows);
}

Callback callback_of(const Probed::Entry& en) {
  Callback c;
  c.slot = en.slot;
  c.role = en.finding.role;
  c.bytes = en.finding.probe.bytes;
  c.callback = en.callback;
  // Comes last because it reads the role and, for derivatives, the byte count already stored in c.
  fill_role_fields(c, en.finding.probe);
  return c;
}

// The first equation whose range carries a name decides. Failing that, only the first assertion
// range is consulted, and a null name there gives no name at all.
std::optional<std::string> qualified_name_of(const host::Declaration& d) {
  for (const auto& e : d.equations)
    if (e.range() && e.range()->qualified_name) return e.range()->qualified_name;
  if (!d.assert_ranges.empty()) return text_of(d.assert_ranges[0].qualified_name);
  return std::nullopt;
}

std::vector<Assertion> assertions_of(const host::Declaration& d) {
  std::vector<Assertion> out;
  // Ranges and records are paired by position and the longer array sets the count, so two ranges
  // with one record give a second assertion that has a range but no message or identifier.
  const std::size_t count = std::max(d.assert_ranges.size(), d.assert_records.size());
  for (std::size_t i = 0; i < count; ++i) {
    Assertion a;
    if (i < d.assert_ranges.size()) a.range = range_of(&d.assert_ranges[i]);
    if (i < d.assert_records.size()) {
      a.message = text_of(d.assert_records[i].message);
      a.identifier = text_of(d.assert_records[i].identifier);
    }
    out.push_back(std::move(a));
  }
  return out;
}

ZeroCrossings zero_crossings_of(const host::Declaration& d) {
  if (!d.zero_crossings) return {};
  const auto& z = *d.zero_crossings;
  // Each count is kept as declared even when its list pointer is null; present tells the two cases
  // apart.
  return {.declared = true, .lists = {{z.list0 != nullptr, z.count0}, {z.list1 != nullptr, z.count1}}};
}

}  // namespace

// The order of the first steps matters. The parameter names come first because the prober is built
// with them, and variable_count is settled before any callback_of() call because settling also
// fixes the roles that callback_of() copies.
Description describe_declaration(const host::Declaration& d) {
  Description out;
  out.parameters = host::requested_parameter_names(d);
  const host::CallbackProber prober(d, out.parameters);
  Probed probed = probe_all(d, prober);
  out.variable_count = settle_variable_count(probed);
  out.qualified_name = qualified_name_of(d);
  out.variable_roles = tank::variable_roles(d);

  for (std::size_t e = 0; e < d.equations.size(); ++e) {
    const auto& eq = d.equations[e];
    Equation je;
    je.index = e;
    je.range = range_of(eq.range());
    je.switched_linear = eq.linearity;
    // Three outcomes from an optional flag: absent is undeclared, 0 is nonlinear and any other
    // value is linear.
    je.linearity = !eq.linearity ? Linearity::undeclared : *eq.linearity ? Linearity::linear : Linearity::nonlinear;
    for (const auto& en : probed.methods[e]) je.methods.push_back(callback_of(en));
    for (const auto& en : probed.param_methods[e]) je.param_methods.push_back(callback_of(en));
    out.equations.push_back(std::move(je));
  }
  for (std::size_t i = 0; i < probed.group.size(); ++i) {
    GroupCallback g;
    // Assigns only the Callback part of g; the declared size is added separately. Index i fits
    // both arrays because probe_all() keeps the order of d.group_slots.
    static_cast<Callback&>(g) = callback_of(probed.group[i]);
    g.size = d.group_slots[i].size;
    out.group_slots.push_back(std::move(g));
  }
  out.assertions = assertions_of(d);
  out.zero_crossings = zero_crossings_of(d);
  out.setup = d.setup != nullptr;
  out.cleanup = d.cleanup != nullptr;
  return out;
}

Description describe_module(const host::Module& module) { return describe_declaration(module.declare()); }

namespace {

// Calls every callback of a description once, at one point, and keeps what
// each wrote in the shape of its role.
class Evaluator {
 public:
  // Keeps a reference and two spans, not copies, so the instance and both buffers must outlive the
  // evaluator.
  Evaluator(const host::Instance& instance, std::span<const double> variables, std::span<const std::int32_t> integers)
      : instance_(instance), variables_(variables), integers_(integers) {}

  // The role found while probing decides how the bytes are read; it is not worked out again from
  // what is written at this point. A slot without a callback comes back with called still false.
  Result evaluate(const Callback& c) {
    Result r;
    r.slot = c.slot;
    r.role = c.role;
    if (!c.callback) return r;
    r.called = true;
    const host::WriteProbe w = host::probe_write(instance_, c.callback, variables_, integers_);
    switch (c.role) {
      case Role::residual:
      case Role::constant:
      case Role::row:
      case Role::derivatives:
        r.values = host::doubles_of(w);
        break;
      case Role::index_list:
      case Role::empty_list:
        r.indices = host::index_list_of(w);
        // Unlike in fill_role_fields(), the list may be empty here, and pop_back() on an empty
        // vector is undefined.
        if (!r.indices.empty()) r.indices.pop_back();
        break;
      case Role::flag:
        if (!w.bytes.empty()) r.value = w.bytes[0];
        break;
      case Role::assertion_check:
      case Role::mode_flag:
      case Role::int_flag: {
        const auto ints = host::int32s_of(w);
        if (!ints.empty()) r.value = ints[0];
        if (c.role == Role::assertion_check && !ints.empty()) {
          checked_ = true;
          // Sticky across calls: once one check has written 0, later checks that write 1 do not
          // clear it.
          failed_ = failed_ || ints[0] == 0;
        }
        break;
      }
      case Role::unknown:
        // Two digits per byte in memory order, so the bytes 10 and 255 become "0aff".
        for (unsigned char byte : w.bytes) r.hex += fmt::format("{:02x}", byte);
        break;
      case Role::none:
        break;
    }
    return r;
  }

  bool checked() const { return checked_; }
  bool failed() const { return failed_; }

 private:
  const host::Instance& instance_;
  std::span<const double> variables_;
  std::span<const std::int32_t> integers_;
  bool checked_ = false, failed_ = false;
};

std::optional<std::string> range_text_of(const std::optional<Range>& r) {
  if (!r) return std::nullopt;
  return r->text;
}

}  // namespace

void require_known_variable(std::size_t index, std::size_t count) {
  // A count of 0 has its own message because count - 1 would wrap around to the largest
  // std::size_t.
  if (index >= count)
    throw DeclarationError(count == 0
                               ? fmt::format("variable index {} is outside the module's variables (it has none)", index)
                               : fmt::format("variable index {} is outside the module's variables (it has {}: 0 to {})",
                                             index, count, count - 1));
}

Evaluation evaluate_module(const host::Module& module, const EvalPoint& point) {
  // Declared once and used for the description, the instance and the assertion zeros, so the
  // callback pointers in desc belong to the same declaration the instance is made from.
  const host::Declaration d = module.declare();
  const Description desc = describe_declaration(d);
  const std::size_t count = desc.variable_count;

  // At least as long as the buffer size the prober names, even when the module has fewer
  // variables; the extra elements stay 0.0.
  std::vector<double> variables(std::max(count, host::CallbackProber::probe_variables), 0.0);
  for (const auto& [index, value] : point.variables) {
    // Checked against the module's count, not the buffer's size, which can be larger: an index in
    // the padding is refused rather than silently set.
    require_known_variable(index, count);
    variables[index] = value;
  }
  std::vector<std::int32_t> integers(host::CallbackProber::probe_integers, 0);
  integers[0] = point.mode;

  host::Instance instance(d, point.parameters);
  Evaluation out;
  out.qualified_name = desc.qualified_name;
  out.variable_count = count;
  out.mode = point.mode;
  for (const auto& name : desc.parameters) {
    const double* given = point.parameters.find(name);
    out.parameters.push_back({name, given != nullptr, given ? *given : 0.0});
  }
  // Copies only the module's own variables and leaves the padding out of the result.
  out.variables.assign(variables.begin(), variables.begin() + static_cast<std::ptrdiff_t>(count));
  out.variable_roles = desc.variable_roles;

  Evaluator evaluator(instance, variables, integers);
  for (const auto& e : desc.equations) {
    EquationResult je;
    je.index = e.index;
    je.range = range_text_of(e.range);
    for (const auto& m : e.methods) je.methods.push_back(evaluator.evaluate(m));
    for (const auto& m : e.param_methods) je.param_methods.push_back(evaluator.evaluate(m));
    out.equations.push_back(std::move(je));
  }
  for (const auto& g : desc.group_slots) {
    GroupResult jg;
    static_cast<Result&>(jg) = evaluator.evaluate(g);
    jg.size = g.size;
    out.group_slots.push_back(std::move(jg));
  }
  // Has to follow both loops above, since the evaluator's flags are complete only once every
  // callback has run. They cover the module as a whole, so all assertions get the same verdict:
  // one check writing 1 and another writing 0 make holds false on each.
  for (const auto& a : desc.assertions) {
    AssertionResult ja;
    ja.range = range_text_of(a.range);
    ja.message = a.message;
    ja.identifier = a.identifier;
    if (evaluator.checked()) ja.holds = !evaluator.failed();
    // An empty holds does not compare equal to false, so the zeros are looked up only after a
    // check has really failed.
    if (ja.holds == false) ja.zeros = tank::assertion_zeros(d, point.parameters);
    out.assertions.push_back(std::move(ja));
  }
  out.assertion_failed = evaluator.failed();
  return out;
}

}  // namespace vorsa::declaration
