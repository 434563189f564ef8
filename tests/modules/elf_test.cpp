// The module files themselves: what they need, export, initialise and write,
// and which instructions they contain. Built with VORSA_INSTALLED_PREFIX, the
// same checks run on the installed files.
#include <gelf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "elf_facts.h"
#include "module_table.h"

namespace vorsa::test {
namespace {

std::filesystem::path file_of(const KnownModule& known) {
#ifdef VORSA_INSTALLED_PREFIX
  return std::filesystem::path(VORSA_INSTALLED_PREFIX) / "lib" / (known.name + ".so");
#else
  return known.path;
#endif
}

class ElfTest : public testing::TestWithParam<KnownModule> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(file_of(GetParam()))) << file_of(GetParam());
    facts_ = audit::read_elf(file_of(GetParam()));
  }
  audit::ElfFacts facts_;
};

TEST_P(ElfTest, SharedObjectForX8664) {
  EXPECT_TRUE(facts_.shared_object);
  EXPECT_TRUE(facts_.x86_64);
}

TEST_P(ElfTest, NeedsExactlyTheHostLibrariesAndTheCLibraries) {
#ifdef VORSA_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer builds add their runtime's libraries";
#endif
  const std::multiset<std::string> needed(facts_.needed.begin(), facts_.needed.end());
  const std::multiset<std::string> want = {"libqelvox.so", "libvemtra_common_foundation_core_util.so", "libm.so.6", "libc.so.6"};
  EXPECT_EQ(needed, want);
}

TEST_P(ElfTest, ExportsOnlyKazFunction) {
  const auto exports = facts_.exports();
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].name, "kazFunction");
  EXPECT_EQ(exports[0].type, STT_FUNC);
}

TEST_P(ElfTest, ImportsOnlyTheHostOperationsAndPow) {
#ifdef VORSA_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer builds call into their runtime";
#endif
  // The toolchain's start-up objects refer weakly to these; they are not ours.
  const std::set<std::string> startup = {"__cxa_finalize", "__gmon_start__", "_ITM_deregisterTMCloneTable",
                                         "_ITM_registerTMCloneTable"};
  for (const auto& s : facts_.imports()) {
    if (startup.contains(s.name)) {
      EXPECT_EQ(s.bind, STB_WEAK) << s.name;
      continue;
    }
    const bool host = s.name.rfind("qel_", 0) == 0 || s.name.rfind("tox_", 0) == 0;
    EXPECT_TRUE(host || s.name == "pow") << "unexpected import " << s.name;
  }
}

TEST_P(ElfTest, NoTextRelocationsNoTlsNoRunPath) {
  EXPECT_FALSE(facts_.textrel);
  EXPECT_FALSE(facts_.has_tls());
  EXPECT_FALSE(facts_.rpath.has_value()) << *facts_.rpath;
  EXPECT_FALSE(facts_.runpath.has_value()) << *facts_.runpath;
}

TEST_P(ElfTest, NoInitialiserOrWritableDataOfItsOwn) {
#ifdef VORSA_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer builds add module constructors and instrumentation globals";
#endif
  EXPECT_TRUE(facts_.preinit_array.empty());
  for (const auto* table : {&facts_.init_array, &facts_.fini_array})
    for (std::uint64_t entry : *table) {
      const std::string name = facts_.symbol_at(entry);
      EXPECT_TRUE(audit::is_toolchain_symbol(name)) << "initialiser or finaliser " << name << " at " << std::hex << entry;
    }
  for (const auto& s : facts_.writable_data_symbols())
    EXPECT_TRUE(audit::is_toolchain_symbol(s.name)) << "writable global " << s.name << " in " << s.section;
}

TEST_P(ElfTest, NoFusedMultiplyAdd) {
  for (const auto& insn : audit::fused_multiply_adds(facts_))
    ADD_FAILURE() << insn.mnemonic << " " << insn.operands << " at " << std::hex << insn.address << " in " << insn.function;
}

INSTANTIATE_TEST_SUITE_P(Modules, ElfTest, testing::ValuesIn(known_modules()), module_name);

}  // namespace
}  // namespace vorsa::test
