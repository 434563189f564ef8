// The JSON and text forms of a description and of an evaluation, each made
// from the typed model at the end.
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "declaration.h"
#include "format.h"
#include "rules.h"

namespace vorsa::declaration {

using nlohmann::json;

namespace {

// An empty optional is written as null under its key instead of being left out. Reader relies on
// this: its optional and is_null refuse a key that is absent and accept one that holds null.
template <typename T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The keys written here are the ones range_from asks for, with the same kinds: strings or null for
// the texts, integers for the four positions. A missing range is a plain null, which range_from
// turns back into an empty optional.
json range_json(const std::optional<Range>& r) {
  if (!r) return nullptr;
  return {{"text", r->text},
          {"qualified_name", optional_json(r->qualified_name)},
          {"begin_line", r->begin_line},
          {"begin_column", r->begin_column},
          {"end_line", r->end_line},
          {"end_column", r->end_column}};
}

bool is_list(Role role) { return role == Role::index_list || role == Role::empty_list; }
// These are the roles whose Result keeps its data in values. result_json and format_evaluation
// both branch on this test first, so a new role made of doubles has to be added here to show up in
// either form.
bool is_doubles(Role role) {
  return role == Role::residual || role == Role::constant || role == Role::row || role == Role::derivatives;
}
// Role::flag is not among these, so the callers that print a single integer value test for it as
// well.
bool is_int32(Role role) { return role == Role::assertion_check || role == Role::mode_flag || role == Role::int_flag; }
// A result that is one double, not a list of them.
bool is_single(const Result& r) {
  // The size check is what allows callers to take element 0. A residual whose values are empty or
  // hold two doubles is shown as a list, and so is a row that happens to hold just one.
  return (r.role == Role::residual || r.role == Role::constant) && r.values.size() == 1;
}

// The slot, role, bytes and depends_on keys are written for every callback; role_fields picks the
// rest. callback_from asks the same function, so a key added on one side without the other makes
// the form unreadable or loses the field on the way back.
json callback_json(const Callback& c) {
  json j = {{"slot", c.slot}, {"role", c.role}, {"bytes", c.bytes}, {"depends_on", c.depends_on}};
  const RoleFields fields = role_fields(c.role);
  if (fields.indices) j["indices"] = c.indices;
  if (fields.value) j["value"] = optional_json(c.value);
  // Only the nonzero entries of a row are listed, each with its variable, so length has to be
  // written too: a row of 6 with one entry could not otherwise be told from a row of 3 with the
  // same entry.
  if (fields.row) {
    j["length"] = c.length;
    json nonzero = json::array();
    // The value goes out through double_json and comes back through Reader::number, so the two
    // must keep to one encoding of doubles.
    for (const auto& e : c.nonzero) nonzero.push_back({{"variable", e.variable}, {"value", double_json(e.value)}});
    j["nonzero"] = nonzero;
  }
  if (fields.count) j["count"] = c.count;
  return j;
}

json result_json(const Result& r, bool with_bits) {
  json c = {{"slot", r.slot}, {"role", r.role}};
  // A slot that was not called stops at slot and role. Readers of the form therefore see no value,
  // values, indices or hex key, which differs from a called flag whose value is null.
  if (!r.called) return c;
  if (is_doubles(r.role)) {
    // Both arrays grow in the same loop, so bits[i] belongs to values[i].
    json v = json::array(), b = json::array();
    for (double x : r.values) {
      v.push_back(double_json(x));
      b.push_back(format::format_bits(x));
    }
    const bool single = is_single(r);
    // One double of a residual or constant is written bare under value, anything else as an array
    // under values. A residual {2.5} gives a value key, and derivatives {2.5} give values with one
    // element. The bits follow the same shape.
    c[single ? "value" : "values"] = single ? v[0] : v;
    if (with_bits) c["bits"] = single ? b[0] : b;
  } else if (is_list(r.role)) {
    c["indices"] = r.indices;
  } else if (r.role == Role::flag || is_int32(r.role)) {
    c["value"] = optional_json(r.value);
  } else if (r.role != Role::none) {
    // A role that no branch above has taken, such as unknown, has no typed reading, so its hex
    // text is written as it stands.
    c["hex"] = r.hex;
  }
  return c;
}

// The group slots of either form: each slot's own fields and its size.
template <typename Slot, typename Fields>
json group_slots_json(const std::vector<Slot>& slots, Fields&& fields) {
  // The fields callback is callback_json for a description and result_json for an evaluation. It
  // has to return an object, because size is then added to it as one more key, null when the slot
  // has none.
  json out = json::array();
  for (const auto& slot : slots) {
    json j = fields(slot);
    j["size"] = optional_json(slot.size);
    out.push_back(std::move(j));
  }
  return out;
}

// The separator goes in only once s has text. {"a", "b"} gives "a, b", and an empty list gives an
// empty string, which role_text uses to notice a row without nonzero entries. Leading items with
// empty text get no separator after them.
template <typename T>
std::string join(const std::vector<T>& values, auto&& text, std::string_view separator = ", ") {
  std::string s;
  for (const auto& v : values) s += (s.empty() ? "" : std::string(separator)) + text(v);
  return s;
}

// An index list, each index with the role of its variable where it has one:
// "4 level, 6 flow".
std::string indices_text(const std::vector<std::int32_t>& indices, const std::vector<tank::VariableRole>& roles) {
  return join(indices, [&](std::int32_t i) {
    // The indices are signed. A negative one would become a huge number in the cast to size_t, so
    // it skips the lookup and is printed as a bare number, like an index without a role.
    const auto* r = i >= 0 ? tank::role_of(roles, static_cast<std::size_t>(i)) : nullptr;
    return r ? fmt::format("{} {}", i, r->role) : std::to_string(i);
  });
}

// Each variable with its role and unit: "x4 level [m], x5 inflow [m³/s]".
std::string roles_text(const std::vector<tank::VariableRole>& roles) {
  return join(roles,
              [](const tank::VariableRole& r) { return fmt::format("x{} {} [{}]", r.variable, r.role, r.unit); });
}

// The serialised name of a Role, Input or Linearity.
template <typename E>
std::string name_of(E value) {
  // Going through the JSON serialiser keeps one set of names for both forms. E must be an enum
  // that serialises to a string, since get<std::string> throws on any other kind.
  return json(value).get<std::string>();
}

// The text brings its own leading space, so callers append it directly and a callback that depends
// on nothing leaves no trailing blank.
std::string depends_text(const Callback& c) {
  if (c.depends_on.empty()) return "";
  return " (reads " +
         join(c.depends_on, [](Input i) { return i == Input::mode ? std::string("the mode") : name_of(i); }) + ")";
}

std::string role_text(const Callback& c, const std::vector<tank::VariableRole>& roles) {
  // There is no default case, so a compiler that checks enum switches can point out a role added
  // without a text. Role::unknown leaves the switch and is described by its byte count alone.
  switch (c.role) {
    case Role::residual:
      return "residual, one double" + depends_text(c);
    case Role::constant:
      return "constant, one double" + depends_text(c);
    case Role::derivatives:
      // A double takes 8 bytes, so 24 bytes are counted as 3 doubles.
      return "derivatives, " + format::counted(c.bytes / 8, "double") + depends_text(c);
    case Role::index_list:
      return "index list [" + indices_text(c.indices, roles) + "]";
    case Role::empty_list:
      return "empty list";
    case Role::flag:
      // A flag with a known value shows that value. Without one, the text names the inputs the
      // flag reads, since those decide what it will be.
      return !c.value ? "flag" + depends_text(c) : fmt::format("flag {}", *c.value);
    case Role::int_flag:
      return fmt::format("integer flag {}", c.value.value_or(0));
    case Role::assertion_check:
      return "assertion check, int32 0 or 1" + depends_text(c);
    case Role::mode_flag:
      return "mode flag, int32 0 or 1" + depends_text(c);
    case Role::row: {
      const std::string s = join(c.nonzero, [&](const RowEntry& e) {
        return fmt::format("{} = {}", tank::variable_label(roles, e.variable), format::format_double(e.value));
      });
      return fmt::format("row of {}: {}", c.length, s.empty() ? "all +0" : s);
    }
    case Role::none:
      return "writes nothing";
    case Role::unknown:
      break;
  }
  return "unknown, " + format::counted(c.bytes, "byte");
}

std::string range_text(const std::optional<Range>& r) { return r ? r->text : "(no range)"; }

// Reading a description back: every field checked for its kind, so that a
// form that is not one to_json wrote is refused, not half read.
class Reader {
 public:
  // The path in where_ grows with each nested Reader and starts every message. An equations entry
  // that is a number is reported as "malformed description.equations[2]: is not an object".
  // Checking here means no nested Reader exists for a value that is not an object.
  explicit Reader(const json& j, std::string where = "description") : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) fail("is not an object");
  }

  Reader object(const char* key) const { return Reader(at(key), where_ + "." + key); }
  // The result holds one Reader per element, in array order, and each refers into the same json. A
  // single element that is not an object makes the whole call throw.
  std::vector<Reader> objects(const char* key) const {
    std::vector<Reader> out;
    std::size_t i = 0;
    for (const auto& e : array(key)) out.emplace_back(e, fmt::format("{}.{}[{}]", where_, key, i++));
    return out;
  }
  // A missing key throws here instead of counting as null, because the lookup goes through at.
  bool is_null(const char* key) const { return at(key).is_null(); }

  template <typename T>
  T get(const char* key) const {
    return value<T>(at(key), key);
  }
  template <typename T>
  std::optional<T> optional(const char* key) const {
    // Optional means that the value may be null; the key itself has to be there.
    const json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return value<T>(v, key);
  }
  template <typename T>
  std::vector<T> list(const char* key) const {
    std::vector<T> out;
    // An element of the wrong kind is reported under the list's key with its own text, not its
    // position.
    for (const auto& e : array(key)) out.push_back(value<T>(e, key));
    return out;
  }
  double number(const char* key) const {
    const auto d = format::double_from_json(at(key));
    if (!d) fail(fmt::format("field \"{}\" is not a double", key));
    return *d;
  }

 private:
  // Since fail never returns, the checks that call it directly can go on to use the iterator or
  // optional they tested without an else branch.
  [[noreturn]] void fail(const std::string& what) const {
    throw DeclarationError(fmt::format("malformed {}: {}", where_, what));
  }
  const json& at(const char* key) const {
    // find is used because the const operator[] of nlohmann::json has undefined behaviour for a
    // missing key, while here that case must become a DeclarationError.
    const auto it = j_.find(key);
    if (it == j_.end()) fail(fmt::format("field \"{}\" is missing", key));
    return *it;
  }
  const json& array(const char* key) const {
    const json& v = at(key);
    if (!v.is_array()) fail(fmt::format("field \"{}\" is not an array", key));
    return v;
  }
  template <typename T>
  T value(const json& v, const char* key) const {
    const auto bad = [&] { fail(fmt::format("field \"{}\" holds {}", key, v.dump())); };
    // bool has to come before the integer branch: it is an integral type too, and std::in_range
    // does not accept it.
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) bad();
      return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) bad();
      return v.get<std::string>();
    } else if constexpr (std::is_enum_v<T>) {
      // The enums' serialisers map an unknown name to the first value; only
      // a name that writes back as itself is one of them.
      if (!v.is_string() || json(v.get<T>()) != v) bad();
      return v.get<T>();
    } else {
      // Doubles are kept out at compile time; they are read with number, which knows their
      // encoding.
      static_assert(std::is_integral_v<T>);
      if (!v.is_number_integer()) bad();
      // nlohmann::json stores unsigned and signed integers apart, and reading a large unsigned one
      // as int64 could change it. Each is fetched in its own type and then compared by value:
      // 3000000000 is refused for an int32 here, and -1 is refused for a size_t in the signed path
      // below. A float such as 3.0 has already been refused.
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (!std::in_range<T>(u)) bad();
        return static_cast<T>(u);
      }
      const auto i = v.get<std::int64_t>();
      if (!std::in_range<T>(i)) bad();
      return static_cast<T>(i);
    }
  }

  // Only a reference is kept, so the json must outlive this Reader and those made from it.
  const json& j_;
  std::string where_;
};

std::optional<Range> range_from(const Reader& r, const char* key) {
  // Null stands for no range; any other value must be an object with all six keys, or the Reader
  // throws.
  if (r.is_null(key)) return std::nullopt;
  const Reader o = r.object(key);
  Range range;
  range.text = o.get<std::string>("text");
  range.qualified_name = o.optional<std::string>("qualified_name");
  range.begin_line = o.get<std::int64_t>("begin_line");
  range.begin_column = o.get<std::int64_t>("begin_column");
  range.end_line = o.get<std::int64_t>("end_line");
  range.end_column = o.get<std::int64_t>("end_column");
  return range;
}

// The fields callback_json writes for the callback's role, and only those.
void callback_from(const Reader& r, Callback& c) {
  c.slot = r.get<int>("slot");
  c.role = r.get<Role>("role");
  c.bytes = r.get<std::size_t>("bytes");
  c.depends_on = r.list<Input>("depends_on");
  // The role has to be read before this point, as it decides which further keys are required. Keys
  // that the role does not use are not looked at.
  const RoleFields fields = role_fields(c.role);
  if (fields.indices) c.indices = r.list<std::int32_t>("indices");
  if (fields.value) c.value = r.optional<std::int32_t>("value");
  if (fields.row) {
    c.length = r.get<std::size_t>("length");
    // Entries are appended and fields the role lacks are left alone, so c should be freshly made,
    // as it is in description_from_json.
    for (const auto& e : r.objects("nonzero")) c.nonzero.push_back({e.get<std::size_t>("variable"), e.number("value")});
  }
  if (fields.count) c.count = r.get<std::size_t>("count");
}

}  // namespace

// This is the one place that ties a role to its extra fields, shared by callback_json and
// callback_from. Assertion checks and mode flags have no value field in a description, although
// result_json writes one for them once they are evaluated.
RoleFields role_fields(Role role) {
  RoleFields f;
  f.indices = is_list(role);
  f.value = role == Role::flag || role == Role::int_flag;
  f.row = role == Role::row;
  f.count = role == Role::derivatives;
  return f;
}

// The parameters whose 0 makes an assertion fail, [{"name": N, "value": V}].
json zeros_json(const std::vector<std::pair<std::string, double>>& zeros) {
  json out = json::array();
  for (const auto& [name, value] : zeros) out.push_back({{"name", name}, {"value", format::json_double(value)}});
  return out;
}

json double_json(double value) { return format::json_double(value); }

json variable_roles_json(const std::vector<tank::VariableRole>& roles) {
  json out = json::array();
  for (const auto& r : roles) out.push_back({{"variable", r.variable}, {"role", r.role}, {"unit", r.unit}});
  return out;
}

// Every key written here is required by description_from_json, including those that hold null or
// an empty array. A change of key or kind has to be made in both functions together.
json to_json(const Description& d) {
  json j;
  j["format"] = inspect_format;
  j["qualified_name"] = optional_json(d.qualified_name);
  j["variable_count"] = d.variable_count;
  j["parameters"] = d.parameters;
  j["variable_roles"] = variable_roles_json(d.variable_roles);

  json equations = json::array();
  for (const auto& eq : d.equations) {
    json je = {{"index", eq.index}, {"range", range_json(eq.range)}};
    je["switched_linear"] = optional_json(eq.switched_linear);
    je["linearity"] = eq.linearity;
    // Both arrays are created before the loops, so an equation without methods still writes [].
    // With the key left out, Reader::objects would refuse the form.
    je["methods"] = json::array();
    je["param_methods"] = json::array();
    for (const auto& m : eq.methods) je["methods"].push_back(callback_json(m));
    for (const auto& m : eq.param_methods) je["param_methods"].push_back(callback_json(m));
    equations.push_back(std::move(je));
  }
  j["equations"] = std::move(equations);

  j["group_slots"] = group_slots_json(d.group_slots, [](const Callback& c) { return callback_json(c); });

  json assertions = json::array();
  for (const auto& a : d.assertions)
    assertions.push_back({{"range", range_json(a.range)},
                          {"message", optional_json(a.message)},
                          {"identifier", optional_json(a.identifier)}});
  j["assertions"] = std::move(assertions);

  json lists = json::array();
  for (const auto& l : d.zero_crossings.lists) lists.push_back({{"present", l.present}, {"count", l.count}});
  j["zero_crossings"] = {{"declared", d.zero_crossings.declared}, {"lists", lists}};
  j["setup"] = d.setup;
  j["cleanup"] = d.cleanup;
  return j;
}

// The result is returned only when every field has been read; the first one that does not fit
// throws a DeclarationError with its path, and the partly filled d is dropped.
Description description_from_json(const json& j) {
  const Reader r(j);
  // The format is compared before anything else is read, so a form of another kind is refused for
  // its format and not for the first field it lacks.
  if (r.get<std::string>("format") != inspect_format)
    throw DeclarationError(fmt::format("malformed description: format is not \"{}\"", inspect_format));
  Description d;
  d.qualified_name = r.optional<std::string>("qualified_name");
  d.variable_count = r.get<std::size_t>("variable_count");
  d.parameters = r.list<std::string>("parameters");
  for (const auto& v : r.objects("variable_roles")) {
    d.variable_roles.push_back(
        {v.get<std::size_t>("variable"), v.get<std::string>("role"), v.get<std::string>("unit")});
  }
  for (const auto& e : r.objects("equations")) {
    Equation eq;
    eq.index = e.get<std::size_t>("index");
    eq.range = range_from(e, "range");
    eq.switched_linear = e.optional<int>("switched_linear");
    eq.linearity = e.get<Linearity>("linearity");
    // emplace_back returns the new element, which callback_from fills in place. The reference is
    // used up before the next element is added, so growth of the vector cannot leave it dangling.
    for (const auto& m : e.objects("methods")) callback_from(m, eq.methods.emplace_back());
    for (const auto& m : e.objects("param_methods")) callback_from(m, eq.param_methods.emplace_back());
    d.equations.push_back(std::move(eq));
  }
  for (const auto& g : r.objects("group_slots")) {
    GroupCallback& slot = d.group_slots.emplace_back();
    // The slot passes as a plain Callback, so the shared fields are read by the same code as an
    // equation's methods, and only size is left to read here.
    callback_from(g, slot);
    slot.size = g.optional<int>("size");
  }
  for (const auto& a : r.objects("assertions"))
    d.assertions.push_back(
        {range_from(a, "range"), a.optional<std::string>("message"), a.optional<std::string>("identifier")});
  const Reader z = r.object("zero_crossings");
  d.zero_crossings.declared = z.get<bool>("declared");
  for (const auto& l : z.objects("lists"))
    d.zero_crossings.lists.push_back({l.get<bool>("present"), l.get<std::size_t>("count")});
  d.setup = r.get<bool>("setup");
  d.cleanup = r.get<bool>("cleanup");
  return d;
}

// with_bits only adds keys next to the decimal values: bits for parameters and results,
// variable_bits for the variables. The other keys stay the same either way.
json to_json(const Evaluation& e, bool with_bits) {
  json j;
  j["format"] = eval_format;
  j["qualified_name"] = optional_json(e.qualified_name);
  j["variable_count"] = e.variable_count;
  j["mode"] = e.mode;
  json params = json::array();
  for (const auto& p : e.parameters) {
    json jp = {{"name", p.name}, {"supplied", p.supplied}, {"value", double_json(p.value)}};
    if (with_bits) jp["bits"] = format::format_bits(p.value);
    params.push_back(std::move(jp));
  }
  j["parameters"] = std::move(params);
  json vars = json::array(), var_bits = json::array();
  for (double v : e.variables) {
    vars.push_back(double_json(v));
    var_bits.push_back(format::format_bits(v));
  }
  j["variables"] = vars;
  if (with_bits) j["variable_bits"] = var_bits;
  j["variable_roles"] = variable_roles_json(e.variable_roles);

  json equations = json::array();
  for (const auto& eq : e.equations) {
    // An evaluation holds its range as ready text, so this is a string or null, where the
    // description form writes an object with positions.
    json je = {{"index", eq.index}, {"range", optional_json(eq.range)}};
    je["methods"] = json::array();
    je["param_methods"] = json::array();
    for (const auto& m : eq.methods) je["methods"].push_back(result_json(m, with_bits));
    for (const auto& m : eq.param_methods) je["param_methods"].push_back(result_json(m, with_bits));
    equations.push_back(std::move(je));
  }
  j["equations"] = std::move(equations);
  j["group_slots"] = group_slots_json(e.group_slots, [&](const Result& r) { return result_json(r, with_bits); });

  json assertions = json::array();
  for (const auto& a : e.assertions) {
    json ja{{"holds", optional_json(a.holds)},
            {"range", optional_json(a.range)},
            {"message", optional_json(a.message)},
            {"identifier", optional_json(a.identifier)}};
    // The comparison with false matters: an empty holds, an assertion that was not evaluated, is
    // not equal to false and gets no zeros key. Testing !a.holds would pick exactly that case
    // instead.
    if (a.holds == false) ja["zeros"] = zeros_json(a.zeros);
    assertions.push_back(std::move(ja));
  }
  j["assertions"] = std::move(assertions);
  j["assertion_failed"] = e.assertion_failed;
  return j;
}

std::string format_description(const Description& d, std::string_view shown_path) {
  std::string s;
  s += fmt::format("module          {}\n", shown_path);
  s += fmt::format("qualified name  {}\n", d.qualified_name.value_or("(none)"));
  s += fmt::format("variables       {}\n", d.variable_count);
  if (!d.variable_roles.empty()) s += fmt::format("roles           {}\n", roles_text(d.variable_roles));
  s += fmt::format("parameters      {}: {}\n", d.parameters.size(),
                   join(d.parameters, [](const std::string& n) { return n; }));
  for (const auto& e : d.equations) {
    s += fmt::format("equation {}      {}  {}\n", e.index, range_text(e.range), name_of(e.linearity));
    for (const auto& m : e.param_methods)
      s += fmt::format("  param slot {:<3} {}\n", m.slot, role_text(m, d.variable_roles));
    // The widths line the role texts up with those of the param slots: "slot " and 9 places make
    // 14 characters, as do "param slot " and 3 places.
    for (const auto& m : e.methods) s += fmt::format("  slot {:<9} {}\n", m.slot, role_text(m, d.variable_roles));
  }
  s += "group slots\n";
  for (const auto& g : d.group_slots)
    s += fmt::format("  slot {:<3} size {:<3} {}\n", g.slot, g.size ? std::to_string(*g.size) : "-",
                     role_text(g, d.variable_roles));
  for (const auto& a : d.assertions)
    s += fmt::format("assertion       {}  \"{}\"  {}\n", range_text(a.range), a.message.value_or(""),
                     a.identifier.value_or(""));
  if (d.assertions.empty()) s += "assertion       none declared\n";
  // Undeclared zero crossings are told apart from declared ones, whose lists are joined as in "a
  // list, count 2; null list, count 0".
  if (!d.zero_crossings.declared) {
    s += "zero crossings  not declared\n";
  } else {
    const std::string lists = join(
        d.zero_crossings.lists,
        [](const ZeroCrossingList& l) { return fmt::format("{} list, count {}", l.present ? "a" : "null", l.count); },
        "; ");
    s += fmt::format("zero crossings  {}\n", lists);
  }
  return s;
}

std::string format_evaluation(const Evaluation& e, std::string_view shown_path, bool with_bits) {
  // Every double of this text goes through num, so the bit pattern follows its number in
  // parentheses throughout, or nowhere.
  auto num = [&](double value) {
    const std::string text = format::format_double(value);
    return with_bits ? fmt::format("{} ({})", text, format::format_bits(value)) : text;
  };
  // The tests run in the same order as in result_json. A dash stands for a slot not called and for
  // a role that writes nothing, while "null" marks a called flag or integer without a value.
  auto result_text = [&](const Result& r) -> std::string {
    if (!r.called) return "-";
    if (is_doubles(r.role)) return is_single(r) ? num(r.values[0]) : "[" + join(r.values, num) + "]";
    if (is_list(r.role)) return "[" + indices_text(r.indices, e.variable_roles) + "]";
    if (r.role == Role::flag || is_int32(r.role)) return r.value ? std::to_string(*r.value) : "null";
    if (r.role == Role::unknown) return r.hex;
    return "-";
  };
  auto shown_role = [](Role role) {
    std::string r = name_of(role);
    std::replace(r.begin(), r.end(), '_', ' ');
    return r;
  };

  std::string s;
  s += fmt::format("module          {}\n", shown_path);
  s += fmt::format("qualified name  {}\n", e.qualified_name.value_or("(none)"));
  s += "parameters\n";
  for (const auto& p : e.parameters)
    s += fmt::format("  {:<18} {}{}\n", p.name, num(p.value), p.supplied ? "" : "  (not given)");
  std::string vars;
  // The loop counts by index because the index is both the variable's name and the key for its
  // role; variables without a role are shown as just "x2 = ...".
  for (std::size_t i = 0; i < e.variables.size(); ++i) {
    const auto* r = tank::role_of(e.variable_roles, i);
    vars += fmt::format("{}x{}{} = {}", i ? ", " : "", i, r ? fmt::format(" {} [{}]", r->role, r->unit) : "",
                        num(e.variables[i]));
  }
  s += fmt::format("variables       {}\n", vars);
  s += fmt::format("mode            {}\n", e.mode);
  for (const auto& eq : e.equations) {
    s += fmt::format("equation {}      {}\n", eq.index, eq.range.value_or("(no range)"));
    for (const auto& m : eq.param_methods)
      s += fmt::format("  param slot {:<3} {:<16} {}\n", m.slot, shown_role(m.role), result_text(m));
    for (const auto& m : eq.methods)
      s += fmt::format("  slot {:<9} {:<16} {}\n", m.slot, shown_role(m.role), result_text(m));
  }
  s += "group slots\n";
  for (const auto& g : e.group_slots)
    s += fmt::format("  slot {:<9} {:<16} {}\n", g.slot, shown_role(g.role), result_text(g));
  if (e.assertions.empty()) s += "assertion       none declared\n";
  for (const auto& a : e.assertions) {
    const std::string where = a.range.value_or("(no range)");
    // holds has three states. The empty one must be handled first, since the next branch
    // dereferences it.
    if (!a.holds)
      s += fmt::format("assertion       not evaluated (no assertion check)  {}\n", where);
    else if (*a.holds)
      s += fmt::format("assertion       holds  {}\n", where);
    else
      s += fmt::format("assertion       FAILED at {}: {} [{}]{}\n", where, a.message.value_or(""),
                       a.identifier.value_or(""), tank::assertion_zeros_clause(a.zeros));
  }
  return s;
}

}  // namespace vorsa::declaration
