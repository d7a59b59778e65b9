// Preloaded into the built program by the tests (LD_PRELOAD) to make a race deterministic: it
// holds the run just before a chosen C library call, while the test changes the file system or
// sends a signal, and lets it go on when the test says so. It can also make chosen system calls
// look absent, as an older kernel lacks them.
//
//   QUILLO_HOLD=NAMES:N[:PATH]  NAMES is one or more call names separated by commas, counted
//                               together; the run is held before the Nth of them (from 1), only
//                               calls whose path argument is PATH counting when PATH is given.
//                               Up to four such holds separated by ';' hold the run in turn,
//                               each counting from the one before it.
//   QUILLO_HOLD_FD=FD           a stream socket: the shim writes "h" when it holds and goes on
//                               after reading one byte.
//   QUILLO_ENOSYS=N,N,...       system call numbers that syscall() answers with ENOSYS.
//   QUILLO_RAISE_AT_LOAD=SIG    the shim sends the process that signal as it is loaded, before
//                               the program's main and before the C++ run-time is set up.
//
// For write, PATH is text that the bytes written must hold.
//
// The names are those of the C library functions, and for syscall() the system call's own name
// (fstat, openat2, fchmodat2, setxattrat, getxattrat, removexattrat).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct Hold {
  char Names[256] = {};
  long Target = 0;
  long Seen = 0;
  char Path[256] = {};
  bool HasPath = false;
};

struct HoldPlan {
  bool Parsed = false;
  bool Active = false;
  Hold Holds[4];
  int Count = 0, Next = 0;  // the holds parsed, and the one that counts now
  int Fd = -1;
  long Absent[16] = {};
  int AbsentCount = 0;
};

HoldPlan plan;

// One hold, NAMES:N[:PATH], from text up to its end; false where it is not of that form.
bool ParseHold(const char* text, std::size_t size, Hold& hold) {
  const char* colon = static_cast<const char*>(std::memchr(text, ':', size));
  if (colon == nullptr || static_cast<std::size_t>(colon - text) >= sizeof hold.Names) return false;
  std::memcpy(hold.Names, text, static_cast<std::size_t>(colon - text));
  char* end;
  hold.Target = std::strtol(colon + 1, &end, 10);
  if (end < text + size && *end == ':') {
    std::size_t length = static_cast<std::size_t>(text + size - end - 1);
    if (length >= sizeof hold.Path) return false;
    std::memcpy(hold.Path, end + 1, length);
    hold.HasPath = true;
  }
  return hold.Target > 0;
}

void Parse() {
  plan.Parsed = true;
  if (const char* absent = std::getenv("QUILLO_ENOSYS")) {
    for (const char* at = absent; *at != '\0' && plan.AbsentCount < 16;) {
      char* end;
      long number = std::strtol(at, &end, 10);
      if (end == at) break;
      plan.Absent[plan.AbsentCount++] = number;
      at = *end == ',' ? end + 1 : end;
    }
  }
  const char* hold = std::getenv("QUILLO_HOLD");
  const char* fd = std::getenv("QUILLO_HOLD_FD");
  if (hold == nullptr || fd == nullptr) return;
  for (const char* at = hold; *at != '\0' && plan.Count < 4;) {
    const char* semicolon = std::strchr(at, ';');
    std::size_t size = semicolon ? static_cast<std::size_t>(semicolon - at) : std::strlen(at);
    if (!ParseHold(at, size, plan.Holds[plan.Count])) return;
    ++plan.Count;
    if (semicolon == nullptr) break;
    at = semicolon + 1;
  }
  plan.Fd = std::atoi(fd);
  plan.Active = plan.Count > 0;
}

bool Named(const Hold& hold, const char* call) {
  std::size_t length = std::strlen(call);
  for (const char* at = hold.Names; *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    std::size_t size = comma ? static_cast<std::size_t>(comma - at) : std::strlen(at);
    if (size == length && std::strncmp(at, call, length) == 0) return true;
    if (comma == nullptr) break;
    at = comma + 1;
  }
  return false;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Holds the run at the hold that counts now, and moves on to the next. errno is kept as it was.
void HoldHere() {
  plan.Active = ++plan.Next < plan.Count;
  int saved = errno;
  char go;
  if (Real<ssize_t (*)(int, const void*, size_t)>("write")(plan.Fd, "h", 1) == 1) {
    while (read(plan.Fd, &go, 1) < 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

// Called before every intercepted call; holds at the chosen one.
void Before(const char* call, const char* path) {
  if (!plan.Parsed) Parse();
  if (!plan.Active) return;
  Hold& hold = plan.Holds[plan.Next];
  if (!Named(hold, call)) return;
  if (hold.HasPath && (path == nullptr || std::strcmp(path, hold.Path) != 0)) return;
  if (++hold.Seen != hold.Target) return;
  HoldHere();
}

// Before a write: PATH is text that the bytes must hold.
void BeforeWrite(const void* bytes, size_t length) {
  if (!plan.Parsed) Parse();
  if (!plan.Active) return;
  Hold& hold = plan.Holds[plan.Next];
  if (!Named(hold, "write")) return;
  if (hold.HasPath && memmem(bytes, length, hold.Path, std::strlen(hold.Path)) == nullptr) return;
  if (++hold.Seen != hold.Target) return;
  HoldHere();
}

[[gnu::constructor]] void RaiseAtLoad() {
  if (const char* signal = std::getenv("QUILLO_RAISE_AT_LOAD")) kill(getpid(), std::atoi(signal));
}

bool Absent(long number) {
  if (!plan.Parsed) Parse();
  for (int i = 0; i < plan.AbsentCount; ++i)
    if (plan.Absent[i] == number) return true;
  return false;
}

const char* SyscallName(long number) {
  switch (number) {
    case SYS_fstat: return "fstat";
    case 437: return "openat2";
    case 452: return "fchmodat2";
    case 463: return "setxattrat";
    case 464: return "getxattrat";
    case 466: return "removexattrat";
    default: return "";
  }
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | __O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  Before("openat", path);
  return Real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int __openat_2(int dir, const char* path, int flags) {
  Before("openat", path);
  return Real<int (*)(int, const char*, int)>("__openat_2")(dir, path, flags);
}

int clock_getres(clockid_t clock, struct timespec* resolution) {
  Before("clock_getres", nullptr);
  return Real<int (*)(clockid_t, struct timespec*)>("clock_getres")(clock, resolution);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  Before("fstatat", path);
  return Real<int (*)(int, const char*, struct stat*, int)>("fstatat")(dir, path, st, flags);
}

ssize_t readlinkat(int dir, const char* path, char* buffer, size_t size) {
  Before("readlinkat", path);
  return Real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat")(dir, path, buffer, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  Before("fgetxattr", nullptr);
  return Real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr")(fd, name, value, size);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  Before("getxattr", path);
  return Real<ssize_t (*)(const char*, const char*, void*, size_t)>("getxattr")(path, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  Before("fsetxattr", nullptr);
  return Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  Before("setxattr", path);
  return Real<int (*)(const char*, const char*, const void*, size_t, int)>("setxattr")(path, name, value, size, flags);
}

int fchmod(int fd, mode_t mode) {
  Before("fchmod", nullptr);
  return Real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  Before("chmod", path);
  return Real<int (*)(const char*, mode_t)>("chmod")(path, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  Before("fchmodat", path);
  return Real<int (*)(int, const char*, mode_t, int)>("fchmodat")(dir, path, mode, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  Before("futimens", nullptr);
  return Real<int (*)(int, const struct timespec*)>("futimens")(fd, times);
}

int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  Before("utimensat", path);
  return Real<int (*)(int, const char*, const struct timespec*, int)>("utimensat")(dir, path, times, flags);
}

int name_to_handle_at(int dir, const char* path, struct file_handle* handle, int* mount, int flags) {
  Before("name_to_handle_at", path);
  return Real<int (*)(int, const char*, struct file_handle*, int*, int)>("name_to_handle_at")(dir, path, handle, mount, flags);
}

ssize_t write(int fd, const void* bytes, size_t length) {
  BeforeWrite(bytes, length);
  return Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, bytes, length);
}

long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (Absent(number)) {
    errno = ENOSYS;
    return -1;
  }
  const char* name = SyscallName(number);
  // The *at calls take the path second.
  const char* path = number == SYS_fstat ? nullptr : reinterpret_cast<const char*>(a[1]);
  if (*name != '\0') Before(name, path);
  return Real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
