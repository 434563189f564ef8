/*
 * Turns a SIGSEGV or SIGBUS raised inside a callable into a returned Fault by jumping out of the
 * signal handler, and separately holds memory ranges at PROT_READ for an object's lifetime.
 * run_guarded() installs the handler, publishes its jump buffer through a thread-local pointer and
 * runs the callable; on a fault the handler fills the thread-local record and jumps back to have
 * it returned.
 */
#include "fault_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vorsa::contain {

namespace {

thread_local sigjmp_buf* active_jump = nullptr;
thread_local Fault last_fault;

void on_fault(int signal, siginfo_t* info, void* context) {
  if (!active_jump) {
    // Not ours: let the default action end the process.
    ::signal(signal, SIG_DFL);
    // Returning runs the faulting instruction again, which now meets the default action.
    return;
  }
  last_fault.signal = signal;
  last_fault.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
  last_fault.instruction = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  last_fault.instruction = 0;
#endif
  sigjmp_buf* jump = active_jump;
  // Cleared here because the branch of run_guarded() that a jump lands in does not reset it.
  active_jump = nullptr;
  siglongjmp(*jump, 1);
}

}  // namespace

std::optional<Fault> run_guarded(const std::function<void()>& f) {
  struct sigaction action {
  }, old_segv{}, old_bus{};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &old_segv);
  sigaction(SIGBUS, &action, &old_bus);

  sigjmp_buf jump;
  std::optional<Fault> fault;
  if (sigsetjmp(jump, 1) == 0) {
    active_jump = &jump;
    f();
    active_jump = nullptr;
  } else {
    fault = last_fault;
  }
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return fault;
}

ReadOnlyWindow::ReadOnlyWindow(std::vector<audit::MemoryRange> ranges) : ranges_(std::move(ranges)) {
  for (const auto& r : ranges_)
    if (::mprotect(reinterpret_cast<void*>(r.begin), r.end - r.begin, PROT_READ) != 0)
      throw std::runtime_error(std::string("mprotect: ") + std::strerror(errno));
}

ReadOnlyWindow::~ReadOnlyWindow() {
  for (const auto& r : ranges_) ::mprotect(reinterpret_cast<void*>(r.begin), r.end - r.begin, PROT_READ | PROT_WRITE);
}

}  // namespace vorsa::contain
