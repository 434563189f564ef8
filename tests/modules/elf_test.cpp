// The module files themselves. The rules every module file keeps (one export,
// the needed libraries, the imports, no TLS, no RPATH, immediate binding, no
// initialiser, no fused multiply-add) are vorsa check's elf.* checks: they
// run here on each module, and what is left to this file is what no generic
// check can know. Built with VORSA_INSTALLED_PREFIX, the same runs on the
// files `cmake --install` laid out.
#include <gelf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "checks.h"
#include "elf_facts.h"
#include "module_table.h"

namespace vorsa::test {
namespace {

std::filesystem::path file_of(const KnownModule& known) {
#ifdef VORSA_INSTALLED_PREFIX
  return std::filesystem::path(VORSA_INSTALLED_PREFIX) / known.installed_path;
#else
  return known.path;
#endif
}

// Sanitizer builds add their runtime's libraries and imports and module
// constructors: the rules that cannot hold there (tests/CMakeLists.txt),
// comma-separated, empty elsewhere.
const std::set<std::string>& broken_by_instrumentation() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    const std::string_view list = VORSA_INSTRUMENTED_RULES;
    for (std::size_t start = 0; start < list.size();) {
      const auto end = std::min(list.find(',', start), list.size());
      out.emplace(list.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return ids;
}

class ModuleFile : public testing::TestWithParam<KnownModule> {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(file_of(GetParam()))) << file_of(GetParam()); }
};

TEST_P(ModuleFile, KeepsEveryFileRuleOfVorsaCheck) {
  const auto checks = check::select_checks({"^elf\\."}, {});
  ASSERT_FALSE(checks.empty());
  check::CheckContext context;
  context.module = file_of(GetParam());
  for (const auto* c : checks) {
    const auto o = check::run_check(*c, context, false);
    if (broken_by_instrumentation().contains(c->id)) continue;
    EXPECT_EQ(o.status, check::Status::pass) << c->id << ": " << o.reason;
  }
}

TEST_P(ModuleFile, IsASharedObjectForX8664) {
  const auto facts = audit::read_elf(file_of(GetParam()));
  EXPECT_TRUE(facts.shared_object);
  EXPECT_TRUE(facts.x86_64);
}

// What the module's own symbol table holds: every callback under its C name,
// so that reports and the tests can name them.
TEST_P(ModuleFile, NamesItsCallbacksInItsSymbolTable) {
  const auto facts = audit::read_elf(file_of(GetParam()));
  std::set<std::string> functions;
  for (const auto& s : facts.symbols)
    if (s.defined && s.type == STT_FUNC) functions.insert(s.name);
  for (const char* name : {"kazFunction", "build_group", "parameters_setup", "parameters_cleanup", "eqn0_residual",
                           "eqn0_derivatives", "eqn0_index_list", "eqn1_row", "eqn1_constant", "eqn1_index_list", "eqn2_row",
                           "eqn2_index_list", "group_assert_check", "group_mode_flag", "flag_true", "flag_false",
                           "empty_index_list"})
    EXPECT_TRUE(functions.contains(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleFile, testing::ValuesIn(known_modules()), module_name);

}  // namespace
}  // namespace vorsa::test
