// A change of one entry that takes several system calls is whole before a signal ends or stops
// the run. While an EditUnderWay lives, the handler of every catchable signal that would end or
// stop the run notes the signal and returns; when the edit ends the signals noted are raised
// again, lowest first, as the kernel would deliver them had they been held in the mask. No
// system call is made per edit: holding them in the mask would take two.
//
// The console's own handlers ask WaitsForEdit first; the first edit of a run gives every other
// such signal still at its standard action a handler that does the same and otherwise ends or
// stops the run by the standard action, as if it had no handler. A break (SIGINT) needs no
// waiting: its handler only notes it for the next output. Faults of the process itself
// (SIGSEGV and the like) cannot wait. The run is one thread, so a handler runs between two
// steps of the edit, never beside one.
#pragma once

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "run_time.h"

namespace quillo::platform {

inline volatile sig_atomic_t EditDepth = 0;
inline volatile sig_atomic_t EditSignalsWaiting = 0;
inline volatile sig_atomic_t EditSignalWaits[NSIG] = {};

// In a handler: whether the signal was noted, to be raised again when the edit ends.
inline bool WaitsForEdit(int signal) {
  if (EditDepth == 0 || signal <= 0 || signal >= NSIG) return false;
  EditSignalWaits[signal] = 1;
  EditSignalsWaiting = 1;
  return true;
}

namespace edit_signals_detail {

// The faults of the process itself, which cannot wait.
inline constexpr int Faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

inline bool IsFault(int signal) {
  for (int fault : Faults)
    if (signal == fault) return true;
  return false;
}

// Whether the standard action of the signal ends or stops the process.
inline bool EndsOrStops(int signal) {
  if (signal == SIGKILL || signal == SIGSTOP || IsFault(signal)) return false;
  for (int harmless : {SIGCHLD, SIGCONT, SIGURG, SIGWINCH})
    if (signal == harmless) return false;
  return true;
}

// Every signal but the faults is held while such a handler runs.
inline sigset_t AllButFaults() {
  sigset_t mask;
  sigfillset(&mask);
  for (int fault : Faults) sigdelset(&mask, fault);
  return mask;
}

inline void OnSignal(int signal) {
  if (WaitsForEdit(signal)) return;
  int saved = errno;
  RaiseByDefaultAction(signal);
  // Back here only after a stop: the signal waits for edits again.
  SetAction(signal, OnSignal, AllButFaults());
  errno = saved;
}

inline void HookOnce() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction old {};
    if (!EndsOrStops(signal) || sigaction(signal, nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) SetAction(signal, OnSignal, AllButFaults());
  }
}

inline void RaiseWaiting() {
  EditSignalsWaiting = 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!EditSignalWaits[signal]) continue;
    EditSignalWaits[signal] = 0;
    raise(signal);
  }
}

}  // namespace edit_signals_detail

class EditUnderWay {
 public:
  EditUnderWay() {
    edit_signals_detail::HookOnce();
    EditDepth = EditDepth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~EditUnderWay() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EditDepth = EditDepth - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (EditDepth == 0 && EditSignalsWaiting) edit_signals_detail::RaiseWaiting();
  }
  EditUnderWay(const EditUnderWay&) = delete;
  EditUnderWay& operator=(const EditUnderWay&) = delete;
};

}  // namespace quillo::platform
