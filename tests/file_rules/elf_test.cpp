// The module files themselves. The rules every module file keeps (one export,
// the needed libraries, the imports, no TLS, no RPATH, immediate binding, no
// initialiser, no fused multiply-add) are vorsa check's elf.* checks: they
// run here on each module, and what is left to this file is what no generic
// check can know. Built with VORSA_INSTALLED_PREFIX, the same runs on the
// files `cmake --install` laid out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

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

// The file keeps its symbol table, installed too: every function the module
// registers (callbacks, setup, cleanup) has its C name there, which the
// reports of vorsa check and the tests' messages use.
TEST_P(ModuleFile, NamesEveryRegisteredFunctionInItsSymbolTable) {
  host::host().reset();
  const auto module = host::Module::open(file_of(GetParam()));
  const auto declaration = module.declare();
  host::host().reset();
  const auto name_of = function_namer(module);
  std::vector<const void*> registered = {reinterpret_cast<const void*>(declaration.setup),
                                         reinterpret_cast<const void*>(declaration.cleanup)};
  for (const auto& e : declaration.equations)
    for (const auto* bindings : {&e.methods, &e.param_methods})
      for (const auto& b : *bindings) registered.push_back(reinterpret_cast<const void*>(b.callback));
  for (const auto& g : declaration.group_slots) registered.push_back(reinterpret_cast<const void*>(g.callback));
  ASSERT_GT(registered.size(), 2u);
  for (const void* f : registered) EXPECT_FALSE(name_of(f).empty()) << "no symbol for " << f;
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleFile, testing::ValuesIn(known_modules()), module_name);

}  // namespace
}  // namespace vorsa::test
