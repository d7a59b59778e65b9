#include "host_proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillo::platform {

namespace {

constexpr long ProcSuperMagic = 0x9fa0;

// The handle on /proc/self/fd names the descriptor table of the process that opened it, which
// "self" was then: a child made by fork would reach its parent's descriptors by their numbers
// through it. The child drops it, and opens its own at its first need.
constexpr int ProcNotOpened = -2;
int procFd = ProcNotOpened;
pid_t procPid = 0;  // where the child could not be told of the fork: the process that opened it

void ForgetProcFd() {
  if (procFd >= 0) close(procFd);
  procFd = ProcNotOpened;
}

// Whether the folder behind the handle is this process's own descriptor folder: a pipe made
// now, which no other process can hold yet, shows there under its own numbers. Being procfs
// is not enough: a /proc put in place in a mount namespace may hold another process's folder
// at self/fd, whose numbers lead to that process's files.
bool OwnDescriptorFolder(int folder) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  bool own = true;
  for (int end : ends) {
    struct stat mine {}, there {};
    char name[16];
    std::snprintf(name, sizeof name, "%d", end);
    if (fstat(end, &mine) != 0 || fstatat(folder, name, &there, 0) != 0 || mine.st_dev != there.st_dev ||
        mine.st_ino != there.st_ino)
      own = false;
  }
  close(ends[0]);
  close(ends[1]);
  return own;
}

int OpenProcFd() {
  int handle = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct statfs fs {};
  if (handle < 0) return -1;
  if (fstatfs(handle, &fs) != 0 || fs.f_type != ProcSuperMagic || !OwnDescriptorFolder(handle)) {
    close(handle);
    return -1;
  }
  return handle;
}

}  // namespace

int ProcFdDirectory() {
  static const bool toldOfForks = pthread_atfork(nullptr, nullptr, ForgetProcFd) == 0;
  if (!toldOfForks && procFd != ProcNotOpened && procPid != getpid()) ForgetProcFd();
  if (procFd == ProcNotOpened) {
    procFd = OpenProcFd();
    if (!toldOfForks) procPid = getpid();
  }
  return procFd;
}

int OpenProcFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0 || fs.f_type != ProcSuperMagic) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool HardLinksProtected() {
  static const bool protectedLinks = [] {
    int fd = OpenProcFile("/proc/sys/fs/protected_hardlinks");
    if (fd < 0) return false;
    char value[8] = {};
    bool known = read(fd, value, sizeof value - 1) > 0;
    close(fd);
    return known && value[0] != '0';
  }();
  return protectedLinks;
}

}  // namespace quillo::platform
