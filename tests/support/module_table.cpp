#include "module_table.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorsa::test {

namespace {

const std::vector<std::string> two_port_names = {
    "IN.density", "IN.viscosity_kin", "IN.bulk", "IN.alpha", "OUT.density", "OUT.viscosity_kin", "OUT.bulk", "OUT.alpha",
};

std::vector<std::string> with(std::vector<std::string> names, std::initializer_list<const char*> more) {
  for (const char* m : more) names.emplace_back(m);
  return names;
}

}  // namespace

std::vector<std::string> KnownModule::unread_parameters() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < parameter_names.size(); ++i)
    if (static_cast<int>(i) != opening_area && static_cast<int>(i) != tank_area && static_cast<int>(i) != gravity)
      out.push_back(parameter_names[i]);
  return out;
}

const std::vector<KnownModule>& known_modules() {
  static const std::vector<KnownModule> modules = {
      KnownModule{
          .name = "dolvy_module",
          .path = DOLVY_MODULE_PATH,
          .qualified_name = "Vorsa.dolvy",
          .parameter_names = with(two_port_names, {"Sodtok", "Sdolvy", "g"}),
          .variable_count = 9,
          .level = 4, .flow = 6,
          .opening_area = 8, .tank_area = 9, .gravity = 10,
          .eqn1 = {{5, -1.0}, {6, 1.0}},
          .eqn2 = {{7, 1.0}, {8, -1.0}},
          .assertion = {36, 15, 36, 27},
          .equations = {{36, 4, 36, 27}, {37, 4, 37, 27}, {38, 4, 38, 10}},
      },
      KnownModule{
          .name = "dolvy2_module",
          .path = DOLVY2_MODULE_PATH,
          .qualified_name = "Vorsa.dolvy2",
          .parameter_names = {"IN.density", "IN.viscosity_kin", "IN.bulk", "IN.alpha", "IN1.density", "IN1.viscosity_kin",
                              "IN1.bulk", "IN1.alpha", "OUT.density", "OUT.viscosity_kin", "OUT.bulk", "OUT.alpha", "Sodtok",
                              "Sdolvy", "g"},
          .variable_count = 12,
          .level = 5, .flow = 8,
          .opening_area = 12, .tank_area = 13, .gravity = 14,
          .eqn1 = {{6, -1.0}, {7, -1.0}, {8, 1.0}},
          .eqn2 = {{9, -1.0}, {10, -1.0}, {11, 1.0}},
          .assertion = {42, 15, 42, 27},
          .equations = {{42, 4, 42, 27}, {43, 4, 43, 33}, {44, 4, 44, 15}},
      },
      KnownModule{
          .name = "dolvy3_module",
          .path = DOLVY3_MODULE_PATH,
          .qualified_name = "Vorsa.dolvy3",
          .parameter_names = with(two_port_names, {"Sv", "S", "g", "konstanta"}),
          .variable_count = 9,
          .level = 4, .flow = 6,
          .opening_area = 8, .tank_area = 9, .gravity = 10,
          .eqn1 = {{5, -1.0}, {6, 1.0}},
          .eqn2 = {{7, 1.0}, {8, -1.0}},
          .assertion = {41, 15, 41, 23},
          .equations = {{41, 4, 41, 23}, {42, 4, 42, 22}, {43, 4, 43, 10}},
      },
  };
  return modules;
}

const KnownModule& known_module(const std::string& name) {
  for (const auto& s : known_modules())
    if (s.name == name) return s;
  throw std::runtime_error("no module " + name);
}

std::string module_name(const testing::TestParamInfo<KnownModule>& info) { return info.param.name; }

void ModuleTest::SetUp() {
  host::host().reset();
  module_ = std::make_unique<host::Module>(host::Module::open(known().path));
  declaration_ = module_->declare();
  host::host().reset();
}

void ModuleTest::TearDown() {
  module_.reset();
  host::host().reset();
}

qel_callback_fn* ModuleTest::method(int equation, int slot) const {
  EXPECT_LT(static_cast<std::size_t>(equation), declaration_.equations.size());
  auto* f = declaration_.equations.at(static_cast<std::size_t>(equation)).method(slot);
  EXPECT_NE(f, nullptr) << "equation " << equation << " method slot " << slot;
  return f;
}

qel_callback_fn* ModuleTest::param_method(int equation, int slot) const {
  auto* f = declaration_.equations.at(static_cast<std::size_t>(equation)).param_method(slot);
  EXPECT_NE(f, nullptr) << "equation " << equation << " param method slot " << slot;
  return f;
}

qel_callback_fn* ModuleTest::group_method(int slot) const {
  const auto* s = declaration_.group_slot(slot);
  EXPECT_NE(s, nullptr) << "group method slot " << slot;
  return s ? s->callback : nullptr;
}

host::ParameterSet ModuleTest::tank_parameters(double opening_area, double gravity, double tank_area) const {
  host::ParameterSet p;
  p.set(known().opening_area_name(), opening_area);
  p.set(known().gravity_name(), gravity);
  p.set(known().tank_area_name(), tank_area);
  return p;
}

std::vector<double> ModuleTest::tank_variables(double level, double flow) const {
  std::vector<double> x(static_cast<std::size_t>(known().variable_count), 0.0);
  x[static_cast<std::size_t>(known().level)] = level;
  x[static_cast<std::size_t>(known().flow)] = flow;
  return x;
}

testing::AssertionResult same_double(double expected, double actual) {
  if (std::isnan(expected) && std::isnan(actual)) return testing::AssertionSuccess();
  if (bits(expected) == bits(actual)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << fmt::format("expected {} ({:#018x}), got {} ({:#018x})", expected, bits(expected), actual,
                                                    bits(actual));
}

}  // namespace vorsa::test

#include <gelf.h>

#include "elf_facts.h"

namespace vorsa::test {

std::map<std::string, const void*> module_functions(const host::Module& module) {
  std::map<std::string, const void*> out;
  const auto facts = audit::read_elf(module.path());
  for (const auto* table : {&facts.symbols, &facts.dynamic_symbols})
    for (const auto& s : *table)
      if (s.defined && s.type == STT_FUNC && !s.name.empty())
        out.emplace(s.name, reinterpret_cast<const void*>(module.base() + s.value));
  return out;
}

host::AddressNamer function_namer(const host::Module& module) {
  std::map<const void*, std::string> names;
  for (const auto& [name, address] : module_functions(module)) names.emplace(address, name);
  return [names](const void* address) {
    auto it = names.find(address);
    return it == names.end() ? std::string() : it->second;
  };
}

}  // namespace vorsa::test
