// The processor's floating-point control state, which belongs to the host:
// MXCSR (SSE rounding, flush-to-zero, denormals-are-zero, exception masks)
// and the x87 control word (precision, rounding, exception masks). A module
// that changes it would change every later computation of the process
// (parsing, the solver, an interpreter's own arithmetic), so the host saves
// it before each call into a module and puts it back after.
//
// Reading the state is one stmxcsr and one fnstcw; it is written back only
// when the call changed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorsa::host {

struct FpControl {
  std::uint32_t mxcsr = 0;  // the control bits only: the exception flags (bits 0-5) are cleared
  std::uint16_t x87 = 0;

  friend bool operator==(const FpControl&, const FpControl&) = default;
};

// MXCSR bits 0-5 are sticky exception flags that any arithmetic raises, not
// a setting: they are left out of the state.
inline constexpr std::uint32_t mxcsr_flags = 0x3f;
inline constexpr std::uint32_t mxcsr_denormals_are_zero = 1u << 6;
inline constexpr std::uint32_t mxcsr_flush_to_zero = 1u << 15;
// The state a process starts with: every exception masked, round to
// nearest; x87 at 64-bit precision.
inline constexpr FpControl default_fp_control{0x1f80, 0x037f};

inline FpControl read_fp_control() noexcept {
  std::uint32_t mxcsr = 0;
  std::uint16_t x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr)::"memory");
  asm volatile("fnstcw %0" : "=m"(x87)::"memory");
  return {mxcsr & ~mxcsr_flags, x87};
}

// Sets both control words; MXCSR's exception flags are kept as they are.
inline void write_fp_control(FpControl state) noexcept {
  std::uint32_t mxcsr = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr)::"memory");
  mxcsr = (mxcsr & mxcsr_flags) | (state.mxcsr & ~mxcsr_flags);
  asm volatile("ldmxcsr %0" ::"m"(mxcsr) : "memory");
  asm volatile("fldcw %0" ::"m"(state.x87) : "memory");
}

// What differs between two states, in words: "flush-to-zero on,
// denormals-are-zero on (MXCSR 0x1f80 -> 0x9fc0)".
std::string describe_fp_change(FpControl before, FpControl after);

// Saves the state when made and puts it back when it ends (or at restore()),
// if it changed in between.
class FpControlKept {
 public:
  FpControlKept() noexcept : saved_(read_fp_control()) {}
  ~FpControlKept() { restore(); }
  FpControlKept(const FpControlKept&) = delete;
  FpControlKept& operator=(const FpControlKept&) = delete;

  FpControl saved() const { return saved_; }

  // Puts the saved state back if it changed; returns the state it found
  // then, or nothing when it found the saved one.
  std::optional<FpControl> restore() noexcept {
    const FpControl now = read_fp_control();
    if (now == saved_) [[likely]]
      return std::nullopt;
    write_fp_control(saved_);
    return now;
  }

 private:
  FpControl saved_;
};

}  // namespace vorsa::host
