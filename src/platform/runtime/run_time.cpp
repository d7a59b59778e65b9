#include "run_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillo::platform {

bool RepairStandardDescriptors() {
  bool errorClosed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDERR_FILENO) errorClosed = true;
    int filler = open("/dev/null", O_RDWR | O_NOCTTY);
    // Without /dev/null (a bare chroot): the root directory, held for its path only, on which
    // every read and write fails.
    if (filler < 0) filler = open("/", O_PATH | O_DIRECTORY);
    // The lowest free number is this one, since the lower ones are open by now.
    if (filler >= 0 && filler != fd) {
      dup2(filler, fd);
      close(filler);
    }
  }
  return errorClosed;
}

void SetAction(int signal, void (*handler)(int), const sigset_t& mask, int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = mask;
  action.sa_flags = SA_RESTART | flags;
  sigaction(signal, &action, nullptr);
}

void SetAction(int signal, void (*handler)(int, siginfo_t*, void*), const sigset_t& mask) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_mask = mask;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(signal, &action, nullptr);
}

bool IgnoredAtStart(int signal) {
  struct sigaction old {};
  return sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN;
}

void RaiseByDefaultAction(int signal) {
  sigset_t none;
  sigemptyset(&none);
  SetAction(signal, SIG_DFL, none);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

}  // namespace quillo::platform
