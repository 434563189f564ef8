// What the session's contained runs share (session.cpp, contained_commands.cpp):
// the hand-over of the signals during a run and the host a child starts with.
#pragma once

#include <signal.h>

#include <array>
#include <mutex>

#include "contain.h"
#include "contained.h"
#include "host.h"
#include "session.h"

namespace vorsa::session {

// A child starts with this process's host: it starts over as the vorsa
// tool's own children do.
inline void fresh_host() { host::host().reset(); }

// A simulation's child starts over with the host's record off, as the
// session's simulations run in this process: they read nothing of it, and a
// record on would have every thread of a grid append each allocation and
// lookup of the module's under the host's one mutex.
inline void fresh_quiet_host() {
  host::host().reset();
  host::host().set_recording(false);
}

// contain::run() takes SIGINT, SIGTERM and SIGHUP over (once, at its first
// run) to kill its child when one arrives, and in the report mode the
// extension sets (contain::set_signal_mode) then returns instead of ending
// the process. Its handlers are in force while contained runs are under way
// only: the interpreter's own (Ctrl-C raises KeyboardInterrupt) are put back
// after the last of them, and contain's, learnt at the first run, are put in
// place again for the next. Runs on several threads at once share that
// hand-over: the first in saves the interpreter's handlers, the last out
// puts them back. A signal that arrived is then Interrupted, for the caller
// to deliver under the interpreter's handlers.
class ContainedRun {
 public:
  ContainedRun() {
    const std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      ::sigaction(signals_[i], nullptr, &saved_[i]);
      if (contain_known_) ::sigaction(signals_[i], &contain_[i], nullptr);
    }
  }
  ~ContainedRun() {
    const std::lock_guard lock(mutex_);
    if (--users_ > 0) return;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (!contain_known_) ::sigaction(signals_[i], nullptr, &contain_[i]);
      ::sigaction(signals_[i], &saved_[i], nullptr);
    }
    contain_known_ = true;
  }
  ContainedRun(const ContainedRun&) = delete;
  ContainedRun& operator=(const ContainedRun&) = delete;

  // Throws Interrupted when a signal ended the run.
  static void deliver_interruption() {
    if (const int s = contain::take_interruption()) throw Interrupted(s);
  }
  // The same after a contained call failed: a run ended for a signal is
  // interrupted even when a run on another thread took the signal first.
  static void deliver_interruption(const contain::Failure& failure) {
    const int taken = contain::take_interruption();
    if (const int s = failure.outcome().interrupted_by ? failure.outcome().interrupted_by : taken) throw Interrupted(s);
  }

 private:
  static constexpr std::array<int, 3> signals_{SIGINT, SIGTERM, SIGHUP};
  static inline std::mutex mutex_;  // for what follows
  static inline int users_ = 0;
  static inline std::array<struct sigaction, 3> saved_{};
  static inline std::array<struct sigaction, 3> contain_{};
  static inline bool contain_known_ = false;
};

}  // namespace vorsa::session
