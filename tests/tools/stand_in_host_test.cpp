// The stand-in host itself: the loader's errors, the parameter store, the
// handle script, the allocator's failure mode and counters, and the
// formatter the tests and tools share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "module_table.h"
#include "qelvox.h"
#include "vemtra_util.h"

namespace vorsa::test {
namespace {

class StandInHostTest : public testing::Test {
 protected:
  void SetUp() override { host::host().reset(); }
  void TearDown() override { host::host().reset(); }
};

std::string load_error(const std::filesystem::path& path) {
  try {
    host::Module::open(path);
  } catch (const host::LoadError& e) {
    return e.what();
  }
  return "";
}

// Each file is checked before dlopen maps it: a cut-short module would end
// the process with SIGBUS, a FIFO would block, a foreign machine's file would
// get dlopen's misleading "No such file or directory".
TEST_F(StandInHostTest, LoaderSaysWhatIsWrongWithAFile) {
  namespace fs = std::filesystem;
  const auto dir = fs::path(testing::TempDir()) / "vorsa-loader-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string image;
  {
    std::ifstream in(known_module("dolvy_module").path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  auto patched = [&](std::size_t offset, std::uint16_t value) {
    std::string copy = image;
    std::memcpy(copy.data() + offset, &value, sizeof value);
    return copy;
  };
  const auto fifo = dir / "fifo.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir / "loop_b.so", dir / "loop_a.so");
  fs::create_symlink(dir / "loop_a.so", dir / "loop_b.so");
  struct Case {
    fs::path file;
    std::string words;
  };
  const std::vector<Case> cases = {
      {dir / "missing.so", "no such file"},
      {dir, "is a directory"},
      {fifo, "is a FIFO, not a regular file"},
      {dir / "loop_a.so", "symbolic links"},
      {write("notes.so", "not a library\n"), "not a shared library (no ELF header)"},
      {write("head.so", image.substr(0, 40)), "cut short at byte 40"},
      {write("cut600.so", image.substr(0, 600)), "cut short at byte 600"},
      {write("cut4096.so", image.substr(0, 4096)), "cut short at byte 4096"},
      {write("cut12288.so", image.substr(0, 12288)), "cut short at byte 12288"},
      {write("aarch64.so", patched(18, 183)), "built for aarch64, not x86-64"},
      {write("exec.so", patched(16, 2)), "an executable (ET_EXEC)"},
      {NO_ENTRY_LIBRARY_PATH, "no kazFunction"},
  };
  for (const auto& c : cases)
    EXPECT_NE(load_error(c.file).find(c.words), std::string::npos) << c.file << ": " << load_error(c.file);
  EXPECT_EQ(load_error(known_module("dolvy_module").path), "");
}

// A phase inside another gives the outer one back when it ends, so that a
// crash after it is still blamed on the outer phase.
std::vector<host::Phase> heard_phases;
TEST_F(StandInHostTest, NestedPhasesGiveTheOuterOneBack) {
  heard_phases.clear();
  host::set_phase_hook([](host::Phase p) { heard_phases.push_back(p); });
  {
    const host::InPhase callback(host::Phase::callback);
    { const host::InPhase setup(host::Phase::setup); }
  }
  host::set_phase_hook(nullptr);
  using P = host::Phase;
  EXPECT_EQ(heard_phases, (std::vector<P>{P::callback, P::setup, P::callback, P::tool}));
}

// Whatever module code sets in MXCSR or the x87 control word within a phase,
// the host's state is back when the phase ends, in an inner phase as in an
// outer one; exception flags raised meanwhile are not the module's setting.
TEST_F(StandInHostTest, APhaseGivesTheFloatingPointControlStateBack) {
  using host::FpControl;
  const FpControl host_state = host::read_fp_control();
  ASSERT_EQ(host_state, host::default_fp_control);
  const std::vector<FpControl> module_states = {
      {host_state.mxcsr | host::mxcsr_flush_to_zero | host::mxcsr_denormals_are_zero, host_state.x87},
      {(host_state.mxcsr & ~0x6000u) | 0x4000u, host_state.x87},                 // SSE rounding upward
      {host_state.mxcsr, static_cast<std::uint16_t>(host_state.x87 | 0x0c00)},   // x87 rounding toward zero
      {host_state.mxcsr, static_cast<std::uint16_t>(host_state.x87 & ~0x0300)},  // x87 single precision
      {host_state.mxcsr & ~0x0200u, host_state.x87},                             // divide-by-zero unmasked
  };
  for (const auto& state : module_states) {
    {
      const host::InPhase in_callback(host::Phase::callback);
      {
        const host::InPhase in_setup(host::Phase::setup);
        host::write_fp_control(state);
      }
      EXPECT_EQ(host::read_fp_control(), host_state) << "after the inner phase";
      host::write_fp_control(state);
    }
    EXPECT_EQ(host::read_fp_control(), host_state) << std::hex << state.mxcsr << " " << state.x87;
  }
  // The tiniest subnormal survives host arithmetic after the phase.
  volatile double tiny = 4.9406564584124654e-324;
  {
    const host::InPhase in_callback(host::Phase::callback);
    host::write_fp_control(module_states[0]);
  }
  EXPECT_NE(tiny * 3.0, 0.0);
}

TEST_F(StandInHostTest, FloatingPointChangesAreNamed) {
  const auto d = host::default_fp_control;
  const struct {
    host::FpControl after;
    std::string words;
  } cases[] = {
      {{d.mxcsr | host::mxcsr_flush_to_zero, d.x87}, "flush-to-zero on (MXCSR 0x1f80 -> 0x9f80"},
      {{d.mxcsr | host::mxcsr_denormals_are_zero, d.x87}, "denormals-are-zero on (MXCSR"},
      {{d.mxcsr | 0x6000u, d.x87}, "SSE rounding toward zero instead of to nearest"},
      {{d.mxcsr & ~0x1000u, d.x87}, "SSE exception masks 0x1f instead of 0x3f"},
      {{d.mxcsr, static_cast<std::uint16_t>(d.x87 | 0x0400)}, "x87 rounding downward instead of to nearest"},
      {{d.mxcsr, static_cast<std::uint16_t>(d.x87 & ~0x0100)}, "x87 precision double instead of extended"},
  };
  for (const auto& c : cases)
    EXPECT_NE(host::describe_fp_change(d, c.after).find(c.words), std::string::npos)
        << host::describe_fp_change(d, c.after);
}

TEST_F(StandInHostTest, ParametersAreServedByNameWithTheirBits) {
  host::ParameterSet set;
  set.set_bits("a", 0x7ff0000000000abcull);  // a signalling NaN with a payload
  set.set("b", -0.0);
  const double* a = qel_eqn_get_parameter(set.handle(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(bits(*a), 0x7ff0000000000abcull);
  EXPECT_EQ(bits(*qel_eqn_get_parameter(set.handle(), "b")), bits(-0.0));
  EXPECT_EQ(qel_eqn_get_parameter(set.handle(), "c"), nullptr);
  EXPECT_EQ(qel_eqn_get_parameter(nullptr, "a"), nullptr) << "null serves nothing";
  int unrelated = 0;
  EXPECT_EQ(qel_eqn_get_parameter(&unrelated, "a"), nullptr) << "a foreign handle serves nothing";
  const auto calls = host::host().calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].text, "a");
  EXPECT_EQ(calls[2].result, 0u);
}

TEST_F(StandInHostTest, HandlesAreScriptedThenDistinct) {
  host::host().script_handles({nullptr, reinterpret_cast<void*>(0x42)});
  EXPECT_EQ(qel_builder_add_group(nullptr), nullptr);
  EXPECT_EQ(qel_eqn_group_add_equation(nullptr), reinterpret_cast<void*>(0x42));
  void* a = qel_eqn_group_add_equation(nullptr);
  void* b = qel_eqn_group_add_equation(nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  host::host().set_null_handles(true);
  EXPECT_EQ(qel_builder_add_group(nullptr), nullptr);
}

TEST_F(StandInHostTest, AllocatorFailsOnRequestAndCounts) {
  const std::uint64_t bytes_before = host::host().live_bytes();
  void* p = tox_calloc(2, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  host::host().fail_callocs(2);
  EXPECT_EQ(tox_calloc(1, 8), nullptr);
  EXPECT_EQ(tox_calloc(1, 8), nullptr);
  void* q = tox_calloc(1, 8);
  EXPECT_NE(q, nullptr);
  tox_free(p);
  tox_free(p);  // twice: counted as foreign, not passed on
  tox_free(nullptr);
  auto c = host::host().counters();
  EXPECT_EQ(c.callocs, 4u);
  EXPECT_EQ(c.failed_callocs, 2u);
  EXPECT_EQ(c.frees, 3u);
  EXPECT_EQ(c.foreign_frees, 1u);
  EXPECT_EQ(c.live_blocks, 1u);
  // The live bytes are q's alone: p's 16 went back once, the failed and the
  // repeated calls count nothing.
  EXPECT_EQ(c.live_bytes - bytes_before, 8u);
  EXPECT_EQ(host::host().live_bytes(), c.live_bytes);
  tox_free(q);
  EXPECT_EQ(host::host().live_bytes(), bytes_before);
  EXPECT_EQ(tox_is_finite(1.0), 1);
  EXPECT_EQ(tox_is_finite(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(tox_is_finite(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(host::host().counters().is_finite_calls, 3u);
}

TEST_F(StandInHostTest, FormatterNamesCallsAndCallbacks) {
  const auto module = host::Module::open(known_module("dolvy_module").path);
  const auto d = module.declare(reinterpret_cast<void*>(0x10));
  const auto namer = function_namer(module);
  EXPECT_EQ(host::format_call(d.calls[7], namer).substr(0, 19), "qel_eqn_set_method(");
  EXPECT_NE(host::format_call(d.calls[7], namer).find(", 3, eqn0_residual)"), std::string::npos)
      << host::format_call(d.calls[7], namer);
  EXPECT_EQ(host::format_call(d.calls[0], namer).substr(0, 32), "qel_builder_add_group(0x10) -> 0");
}

}  // namespace
}  // namespace vorsa::test
