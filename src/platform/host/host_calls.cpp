#include "host_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_proc.h"

namespace quillo::platform {

namespace {

constexpr const char* DosAttribName = "user.DOSATTRIB";
constexpr int MaxLinks = 40;  // as the kernel's own limit

int Error(int result) { return result == 0 ? 0 : errno; }

// A call that the kernel may refuse with EAGAIN (openat2 under a concurrent rename) or EINTR.
template <typename Call>
long Retried(Call call) {
  long result;
  int tries = 0;
  do result = call();
  while (result < 0 && (errno == EAGAIN || errno == EINTR) && ++tries < 16);
  return result;
}

int OpenKernel(int root, std::string_view path, Fd& out) {
  std::string text(path.empty() ? "." : path);
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = Retried([&] { return syscall(SYS_openat2, root, text.c_str(), &how, sizeof how); });
  if (fd < 0) return errno;
  out = Fd(static_cast<int>(fd));
  return 0;
}

// Pushes the components of a path onto a stack, so that the first comes off first.
void PushComponents(std::string_view path, std::vector<std::string>& pending) {
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) pending.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// The same rule as RESOLVE_BENEATH, one component at a time: each opened with O_NOFOLLOW
// relative to the one before, a link read from its own handle and its target walked in its
// place, ".." taking back the last component and never the root.
int OpenComponents(int root, std::string_view path, Fd& out) {
  if (!path.empty() && path[0] == '/') return EXDEV;
  std::vector<std::string> pending;
  PushComponents(path, pending);
  std::vector<Fd> walked;  // the handles below the root, the last one deepest
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (walked.empty()) return EXDEV;
      walked.pop_back();
      continue;
    }
    int at = walked.empty() ? root : walked.back().Get();
    Fd next(static_cast<int>(Retried([&] { return openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); })));
    if (!next.Valid()) return errno;
    struct stat st {};
    if (fstat(next.Get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > MaxLinks) return ELOOP;
      char target[4096];
      ssize_t length = readlinkat(next.Get(), "", target, sizeof target);
      if (length < 0) return errno;
      if (length == 0 || static_cast<std::size_t>(length) == sizeof target) return ENOENT;
      if (target[0] == '/') return EXDEV;
      PushComponents(std::string_view(target, static_cast<std::size_t>(length)), pending);
      continue;
    }
    if (!pending.empty() && !S_ISDIR(st.st_mode)) return ENOTDIR;
    walked.push_back(std::move(next));
  }
  if (walked.empty()) {
    int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    out = Fd(fd);
  } else {
    out = std::move(walked.back());
  }
  return 0;
}

}  // namespace

Resolver AvailableResolver() {
  static const Resolver resolver = [] {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd < 0) return errno == ENOSYS ? Resolver::Components : Resolver::Kernel;
    close(static_cast<int>(fd));
    return Resolver::Kernel;
  }();
  return resolver;
}

int OpenBeneath(int root, std::string_view path, Resolver resolver, Fd& out) {
  if (resolver == Resolver::Kernel) {
    int error = OpenKernel(root, path, out);
    if (error != ENOSYS) return error;
  }
  return OpenComponents(root, path, out);
}

int ReadDirectory(int dir, std::vector<char>& names, std::vector<RawEntry>& entries) {
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    return error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* e = readdir(stream);
    if (e == nullptr) {
      error = errno;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    RawEntry entry;
    entry.Inode = e->d_ino;
    entry.Type = e->d_type;
    if (entry.Type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
      entry.Inode = st.st_ino;
      entry.Type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    std::size_t length = std::strlen(name);
    entry.NameOffset = static_cast<std::uint32_t>(names.size());
    entry.NameLength = static_cast<std::uint32_t>(length);
    names.insert(names.end(), name, name + length + 1);  // with its NUL
    entries.push_back(entry);
  }
  closedir(stream);
  return error;
}

namespace {

// System calls that glibc 2.36 has no wrappers for, by their x86-64 and generic numbers.
constexpr long SysFchmodat2 = 452;    // Linux 6.6
constexpr long SysSetxattrat = 463;   // Linux 6.13
constexpr long SysGetxattrat = 464;
constexpr long SysRemovexattrat = 466;

struct XattrArgs {
  std::uint64_t Value = 0;
  std::uint32_t Size = 0;
  std::uint32_t Flags = 0;
};

// The handle's entry in /proc/self/fd: its name relative to ProcFdDirectory.
struct ProcEntry {
  char Name[16];
  explicit ProcEntry(int fd) { std::snprintf(Name, sizeof Name, "%d", fd); }
};

// Whether a call the kernel may lack is there: set false at its first ENOSYS (or, for
// utimensat, EINVAL for the flag it does not know).
bool fchmodat2There = true, xattratThere = true, emptyPathTimes = true;

// Not yet opened: the working directory below is taken at the first call that needs it.
constexpr int ProcNotOpened = -2;

// The xattr calls by path, which are all an older kernel has, made on the handle's entry
// relative to the checked /proc/self/fd: the working directory is that folder for the call
// and is put back after it. A path from the top, /proc/self/fd/N, would be resolved afresh at
// each call, through whatever /proc is then. The call's result, or -1 with errno set (EIO
// where the working directory could not be put back).
template <typename Call>
long InProcFolder(int proc, Call call) {
  static int working = ProcNotOpened;
  if (working == ProcNotOpened) working = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (working < 0 || fchdir(proc) != 0) {
    errno = EACCES;
    return -1;
  }
  long result = call();
  int saved = errno;
  if (fchdir(working) != 0) {
    errno = EIO;
    return -1;
  }
  errno = saved;
  return result;
}

}  // namespace

int EntryHandle::Open(int dir, const char* name, EntryHandle& out) {
  out = EntryHandle();
  int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  out.fd_ = Fd(fd);
  return 0;
}

EntryHandle EntryHandle::FromPath(Fd handle) {
  EntryHandle entry;
  entry.fd_ = std::move(handle);
  return entry;
}

// The fstat system call itself: the C library's goes through fstatat with an empty path, which
// costs a path buffer each time.
int EntryHandle::Stat(struct stat& st) const { return Error(static_cast<int>(syscall(SYS_fstat, fd_.Get(), &st))); }

namespace {

ssize_t GetValue(int fd, const char* attribute, void* buffer, std::size_t size) {
  int proc = ProcFdDirectory();
  if (proc < 0) {
    errno = EACCES;
    return -1;
  }
  ProcEntry entry(fd);
  if (xattratThere) {
    XattrArgs args;
    args.Value = reinterpret_cast<std::uintptr_t>(buffer);
    args.Size = static_cast<std::uint32_t>(size);
    long length = syscall(SysGetxattrat, proc, entry.Name, 0, attribute, &args, sizeof args);
    if (length >= 0 || errno != ENOSYS) return length;
    xattratThere = false;
  }
  return InProcFolder(proc, [&] { return getxattr(entry.Name, attribute, buffer, size); });
}

// A value read whole through get(buffer, size), which answers as getxattr does. Most values
// are a few bytes: one call reads them. A longer one is measured and read whole, measured again
// if it grew in between; one that shrank in between is not the value that was measured, and no
// part of it is taken.
template <typename Get>
int ReadWhole(Get get, std::optional<std::string>& value) {
  value.reset();
  char small[256];
  ssize_t length = get(small, sizeof small);
  if (length >= 0) {
    value.emplace(small, static_cast<std::size_t>(length));
    return 0;
  }
  for (int tries = 0; errno == ERANGE && tries < 8; ++tries) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) break;
    std::string whole(static_cast<std::size_t>(size), '\0');
    length = get(whole.data(), whole.size());
    if (length == size) {
      value = std::move(whole);
      return 0;
    }
    if (length >= 0) return ESTALE;
  }
  if (errno == ENODATA || errno == ENOTSUP) return 0;
  return errno;
}

}  // namespace

int EntryHandle::ReadValue(const char* attribute, std::optional<std::string>& value) const {
  return ReadWhole([&](void* buffer, std::size_t size) { return GetValue(fd_.Get(), attribute, buffer, size); }, value);
}

int ReadValueAt(int dir, const char* name, const char* attribute, std::optional<std::string>& value) {
  value.reset();
  if (!xattratThere) return ENOSYS;
  int error = ReadWhole(
      [&](void* buffer, std::size_t size) -> ssize_t {
        XattrArgs args;
        args.Value = reinterpret_cast<std::uintptr_t>(buffer);
        args.Size = static_cast<std::uint32_t>(size);
        return syscall(SysGetxattrat, dir, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
      },
      value);
  if (error == ENOSYS) xattratThere = false;
  return error;
}

int ReadValueInProcFolder(int dir, const char* name, const char* attribute, std::optional<std::string>& value) {
  value.reset();
  int proc = ProcFdDirectory();
  if (proc < 0) return EACCES;
  std::string path = std::string(ProcEntry(dir).Name) + "/" + name;
  return ReadWhole(
      [&](void* buffer, std::size_t size) -> ssize_t {
        return InProcFolder(proc, [&] { return lgetxattr(path.c_str(), attribute, buffer, size); });
      },
      value);
}

int EntryHandle::WriteValue(const char* attribute, const std::string& value) const {
  int proc = ProcFdDirectory();
  if (proc < 0) return EACCES;
  ProcEntry entry(fd_.Get());
  if (xattratThere) {
    XattrArgs args;
    args.Value = reinterpret_cast<std::uintptr_t>(value.data());
    args.Size = static_cast<std::uint32_t>(value.size());
    if (syscall(SysSetxattrat, proc, entry.Name, 0, attribute, &args, sizeof args) == 0) return 0;
    if (errno != ENOSYS) return errno;
    xattratThere = false;
  }
  return Error(static_cast<int>(
      InProcFolder(proc, [&] { return setxattr(entry.Name, attribute, value.data(), value.size(), 0); })));
}

int EntryHandle::Control(unsigned long request, void* argument) const {
  struct stat st {};
  if (int error = Stat(st)) return error;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EBADF;
  int proc = ProcFdDirectory();
  if (proc < 0) return EACCES;
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
  Fd opened(openat(proc, ProcEntry(fd_.Get()).Name, flags));
  if (!opened.Valid()) return errno;
  return Error(ioctl(opened.Get(), request, argument));
}

int EntryHandle::RemoveValue() const {
  int proc = ProcFdDirectory();
  if (proc < 0) return EACCES;
  ProcEntry entry(fd_.Get());
  long result;
  if (xattratThere && ((result = syscall(SysRemovexattrat, proc, entry.Name, 0, DosAttribName)) == 0 || errno != ENOSYS)) {
    return result == 0 || errno == ENODATA ? 0 : errno;
  }
  xattratThere = false;
  return InProcFolder(proc, [&] { return removexattr(entry.Name, DosAttribName); }) == 0 || errno == ENODATA ? 0 : errno;
}

int EntryHandle::ChangeMode(mode_t mode) const {
  if (fchmodat2There) {
    if (syscall(SysFchmodat2, fd_.Get(), "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS) return errno;
    fchmodat2There = false;
  }
  int proc = ProcFdDirectory();
  if (proc < 0) return EACCES;
  return Error(fchmodat(proc, ProcEntry(fd_.Get()).Name, mode, 0));
}

int EntryHandle::SetModificationTime(time_t seconds) const { return SetTimes({0, UTIME_OMIT}, seconds); }

int EntryHandle::SetTimes(const struct timespec& access, time_t seconds) const {
  struct timespec times[2] = {access, {seconds, 0}};
  if (emptyPathTimes) {
    if (utimensat(fd_.Get(), "", times, AT_EMPTY_PATH) == 0) return 0;
    // A kernel without AT_EMPTY_PATH here refuses the flag.
    if (errno != EINVAL) return errno;
    emptyPathTimes = false;
  }
  int proc = ProcFdDirectory();
  if (proc < 0) return EACCES;
  return Error(utimensat(proc, ProcEntry(fd_.Get()).Name, times, 0));
}

}  // namespace quillo::platform
