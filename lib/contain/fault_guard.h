// Catching a module's bad memory access as a finding instead of a crash:
// run_guarded() calls a function with SIGSEGV and SIGBUS caught and jumps back
// out on a fault, reporting the address and the faulting instruction.
// ReadOnlyWindow makes memory ranges read-only for its lifetime.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "loaded_image.h"

namespace vorsa::contain {

struct Fault {
  int signal = 0;
  std::uintptr_t address = 0;      // the address accessed
  std::uintptr_t instruction = 0;  // where the access was made
};

// Calls `f`; if it faults, its remaining work is abandoned and the fault is
// returned. Not reentrant: one guarded call at a time per thread.
std::optional<Fault> run_guarded(const std::function<void()>& f);

class ReadOnlyWindow {
 public:
  explicit ReadOnlyWindow(std::vector<audit::MemoryRange> ranges);
  ~ReadOnlyWindow();
  ReadOnlyWindow(const ReadOnlyWindow&) = delete;
  ReadOnlyWindow& operator=(const ReadOnlyWindow&) = delete;

 private:
  std::vector<audit::MemoryRange> ranges_;
};

}  // namespace vorsa::contain
