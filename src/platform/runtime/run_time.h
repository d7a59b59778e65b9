// The process's own services that the console and the host drive share: the standard
// descriptors made good at start, the one way a handler is set, and the one way a signal ends
// or stops the process by its standard action from inside its handler. The wait of signals
// during an edit (edit_signals.h) is built on them.
#pragma once

#include <signal.h>

namespace quillo::platform {

// Opens /dev/null (or, without it, the root directory for its path only) on each of the
// standard descriptors that is closed, so that no file the run opens takes its number. Returns
// whether standard error was closed.
bool RepairStandardDescriptors();

// Sets the handler, which runs with the signals of mask held and SA_RESTART (plus the flags
// given: SA_SIGINFO for a handler of three arguments).
void SetAction(int signal, void (*handler)(int), const sigset_t& mask, int flags = 0);
void SetAction(int signal, void (*handler)(int, siginfo_t*, void*), const sigset_t& mask);

// Whether the run was started with the signal ignored (as nohup leaves SIGHUP, and a
// non-interactive shell SIGINT for a background job), or its action cannot be read.
bool IgnoredAtStart(int signal);

// From the signal's handler: the signal's standard action, as if it had never been caught. It
// ends the process, or stops it and returns once the process goes on; the handler is then the
// standard action, and the caller sets its own again.
void RaiseByDefaultAction(int signal);

}  // namespace quillo::platform
