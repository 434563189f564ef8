// The declaration model as a library: the typed description of a module, the
// evaluation's own error type, and the JSON names of the roles.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "declaration.h"
#include "module_table.h"

namespace vorsa::test {
namespace {

using declaration::Role;

const declaration::Callback* at_slot(const std::vector<declaration::Callback>& list, int slot) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.slot == slot; });
  return it == list.end() ? nullptr : &*it;
}

// Roles are compared as enums; each of the twelve has its own JSON name,
// which reads back as the same role.
TEST(DeclarationModel, EveryRoleHasItsOwnName) {
  const Role roles[] = {Role::none,          Role::unknown,    Role::flag,       Role::int_flag,
                        Role::mode_flag,     Role::assertion_check, Role::empty_list, Role::index_list,
                        Role::residual,      Role::constant,   Role::row,        Role::derivatives};
  std::set<std::string> names;
  for (Role role : roles) {
    const nlohmann::json j = role;
    ASSERT_TRUE(j.is_string());
    EXPECT_TRUE(names.insert(j.get<std::string>()).second) << j;
    EXPECT_EQ(j.get<Role>(), role) << j;
  }
}

TEST(DeclarationModel, DescribesTheTankAsTypedValues) {
  const auto module = host::Module::open(known_module("dolvy_module").path);
  const declaration::Description d = declaration::describe_module(module);
  EXPECT_EQ(d.qualified_name, "Vorsa.dolvy");
  EXPECT_EQ(d.variable_count, 9u);
  ASSERT_EQ(d.equations.size(), 3u);
  EXPECT_EQ(d.equations[0].linearity, declaration::Linearity::nonlinear);
  const auto* residual = at_slot(d.equations[0].methods, QEL_METHOD_RESIDUAL);
  ASSERT_NE(residual, nullptr);
  EXPECT_EQ(residual->role, Role::residual);
  EXPECT_EQ(residual->bytes, 8u);
  EXPECT_EQ(residual->depends_on, (std::vector{declaration::Input::variables, declaration::Input::parameters}));
  const auto* row = at_slot(d.equations[1].param_methods, QEL_PARAM_METHOD_ROW);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->role, Role::row);
  EXPECT_EQ(row->length, d.variable_count);
  ASSERT_EQ(d.group_slots.size(), 3u);
  EXPECT_EQ(d.group_slots[0].role, Role::assertion_check);
  EXPECT_EQ(d.group_slots[0].size, 1);
  // The JSON form is made from these values.
  EXPECT_EQ(declaration::to_json(d)["equations"][0]["methods"][1]["role"], "residual");
}

// A variable outside the module is the model's own error, with a message the
// command prints as it stands; the first variable past the end is refused,
// the last one is not.
TEST(DeclarationModel, EvaluationRefusesVariablesOutsideTheModule) {
  const auto module = host::Module::open(known_module("dolvy_module").path);
  declaration::EvalPoint inside;
  inside.variables = {{8, 2.0}};
  EXPECT_EQ(declaration::evaluate_module(module, inside).variables.at(8), 2.0);

  declaration::EvalPoint outside;
  outside.variables = {{9, 1.0}};
  try {
    declaration::evaluate_module(module, outside);
    FAIL() << "variable 9 of a module with 9 variables was accepted";
  } catch (const declaration::DeclarationError& e) {
    EXPECT_STREQ(e.what(), "variable index 9 is outside the module's variables (it has 9: 0 to 8)");
  }
}

}  // namespace
}  // namespace vorsa::test
