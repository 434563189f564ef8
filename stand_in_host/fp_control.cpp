#include "fp_control.h"

#include <fmt/format.h>

#include <vector>

namespace vorsa::host {

namespace {

const char* rounding_name(unsigned rc) {
  static const char* const names[] = {"to nearest", "downward", "upward", "toward zero"};
  return names[rc & 3];
}

const char* precision_name(unsigned pc) {
  static const char* const names[] = {"single", "reserved", "double", "extended"};
  return names[pc & 3];
}

}  // namespace

std::string describe_fp_change(FpControl before, FpControl after) {
  std::vector<std::string> parts;
  auto on_off = [&](std::uint32_t bit, const char* name) {
    if ((before.mxcsr ^ after.mxcsr) & bit)
      parts.push_back(fmt::format("{} {}", name, after.mxcsr & bit ? "on" : "off"));
  };
  on_off(mxcsr_flush_to_zero, "flush-to-zero");
  on_off(mxcsr_denormals_are_zero, "denormals-are-zero");
  const unsigned sse_rc_before = (before.mxcsr >> 13) & 3, sse_rc_after = (after.mxcsr >> 13) & 3;
  if (sse_rc_before != sse_rc_after)
    parts.push_back(
        fmt::format("SSE rounding {} instead of {}", rounding_name(sse_rc_after), rounding_name(sse_rc_before)));
  if (((before.mxcsr ^ after.mxcsr) >> 7) & 0x3f)
    parts.push_back(fmt::format("SSE exception masks {:#x} instead of {:#x}", (after.mxcsr >> 7) & 0x3f,
                                (before.mxcsr >> 7) & 0x3f));
  if ((before.mxcsr ^ after.mxcsr) & ~0xffffu) parts.push_back("reserved MXCSR bits set");
  const unsigned x87_rc_before = (before.x87 >> 10) & 3, x87_rc_after = (after.x87 >> 10) & 3;
  if (x87_rc_before != x87_rc_after)
    parts.push_back(
        fmt::format("x87 rounding {} instead of {}", rounding_name(x87_rc_after), rounding_name(x87_rc_before)));
  const unsigned pc_before = (before.x87 >> 8) & 3, pc_after = (after.x87 >> 8) & 3;
  if (pc_before != pc_after)
    parts.push_back(fmt::format("x87 precision {} instead of {}", precision_name(pc_after), precision_name(pc_before)));
  if ((before.x87 ^ after.x87) & 0x3f)
    parts.push_back(fmt::format("x87 exception masks {:#x} instead of {:#x}", after.x87 & 0x3f, before.x87 & 0x3f));
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  if (text.empty()) text = "no setting changed";
  text += fmt::format(" (MXCSR {:#06x} -> {:#06x}, x87 control word {:#06x} -> {:#06x})", before.mxcsr, after.mxcsr,
                      before.x87, after.x87);
  return text;
}

}  // namespace vorsa::host
