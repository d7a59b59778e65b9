// The process's own services that the console and the host drive share: the standard
// descriptors made good at start, the words of the command line, the one way a handler is set,
// and the one way a signal ends or stops the process by its standard action from inside its
// handler, and the end of the process. The wait of signals
// during an edit (edit_signals.h) is built on them.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace quillo::platform {

// The command line: each argument cut into words at the bytes of code 32 and below, and each
// word then taken in code page 437; the program's own path (from /proc/self/exe, else argv[0])
// likewise, in DOS form with backslashes.
void TakeCommandLine(int argc, char** argv);
// The words of these arguments in place of the command line's (for the tests and fuzzers).
void TakeArguments(const std::vector<std::string>& arguments);
const std::vector<std::string>& CommandWords();
const std::string& ProgramPath();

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

// What is done before the run waits on something other than its display (a drive opened, a
// directory read): the console writes out the whole lines it holds, so that none waits behind
// a slow or stalled device. Null: nothing.
void SetBeforeWaiting(void (*routine)());
void BeforeWaiting();

// The routine the end of the process calls first, whatever ends it (the tool's flush of its
// drives); null: none.
void SetEndOfProcess(void (*finish)());

// Ends the process, the signals that would end or stop it held by the caller (before: the mask
// to put back for a test's end hook): the end-of-process routine, then a test's end hook where
// one is set, then the end by the signal when one asked for it (bySignal, else 0), or an exit
// with the status.
[[noreturn]] void EndProcess(int status, int bySignal, const sigset_t& before);

}  // namespace quillo::platform
