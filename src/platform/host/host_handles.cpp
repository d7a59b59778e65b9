#include "host_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>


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

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.Dev = st.st_dev;
  id.Ino = st.st_ino;
  return id;
}

bool SameFile(const FileIdentity& listed, const FileIdentity& now) {
  if (listed.Dev != now.Dev || listed.Ino != now.Ino) return false;
  if (listed.Mark == InodeMark::BornBefore) return now.Mark == InodeMark::Birth && now.MarkValue < listed.MarkValue;
  return listed.Mark == InodeMark::None || (now.Mark == listed.Mark && now.MarkValue == listed.MarkValue);
}

int StatWithBirth(int dir, const char* name, struct stat& st, std::uint64_t& birth) {
  struct statx stx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return errno;
  st = {};
  st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  st.st_ino = stx.stx_ino;
  st.st_mode = stx.stx_mode;
  st.st_nlink = stx.stx_nlink;
  st.st_uid = stx.stx_uid;
  st.st_gid = stx.stx_gid;
  st.st_size = static_cast<off_t>(stx.stx_size);
  st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
  st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
  st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
  birth = 0;
  if (stx.stx_mask & STATX_BTIME)
    birth = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
  return 0;
}

std::uint64_t ReadBeginsAt() {
  // Inodes are stamped from the coarse clock, or from a finer time never below it: once the
  // coarse clock has moved past what it read first, every inode made after the second reading
  // is born at or after that.
  struct timespec first {}, now {}, tick {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &first) != 0 || clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return 0;
  for (int tries = 0; tries < 100; ++tries) {
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return 0;
    if (now.tv_sec != first.tv_sec || now.tv_nsec != first.tv_nsec)
      return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
    struct timespec pause {0, tick.tv_nsec > 0 && tick.tv_nsec < 100000000 ? tick.tv_nsec / 4 : 1000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

namespace {

// name_to_handle_at's flag for a handle that only tells inodes apart (Linux 6.5), which every
// file system gives, also one that cannot open files by handle; older kernels refuse it.
constexpr int HandleForIdentity = 0x200;

struct FileHandle {
  unsigned int Bytes = MAX_HANDLE_SZ;
  int Type = 0;
  unsigned char Data[MAX_HANDLE_SZ];
};

int HandleOf(int dir, const char* name, FileHandle& handle, int& mount) {
  static bool identityFlag = true;
  int flags = *name == '\0' ? AT_EMPTY_PATH : 0;
  handle.Bytes = MAX_HANDLE_SZ;
  if (identityFlag) {
    if (name_to_handle_at(dir, name, reinterpret_cast<file_handle*>(&handle), &mount, flags | HandleForIdentity) == 0)
      return 0;
    if (errno != EINVAL) return errno;
    identityFlag = false;
    handle.Bytes = MAX_HANDLE_SZ;
  }
  return Error(name_to_handle_at(dir, name, reinterpret_cast<file_handle*>(&handle), &mount, flags));
}

std::uint64_t Digest(const FileHandle& handle) {
  // FNV-1a over the type and the bytes, then the finaliser of MurmurHash3.
  std::uint64_t h = 0xCBF29CE484222325u;
  auto add = [&](unsigned char byte) { h = (h ^ byte) * 0x100000001B3u; };
  for (int shift = 0; shift < 32; shift += 8) add(static_cast<unsigned char>(static_cast<unsigned>(handle.Type) >> shift));
  for (unsigned int i = 0; i < handle.Bytes && i < MAX_HANDLE_SZ; ++i) add(handle.Data[i]);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

int BirthTimeOf(int dir, const char* name, std::uint64_t& birth) {
  struct statx stx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir, name, flags, STATX_BTIME, &stx) != 0) return errno;
  if (!(stx.stx_mask & STATX_BTIME)) return EOPNOTSUPP;
  birth = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
  return 0;
}

}  // namespace

InodeMark MarkOffered(int dir, int& mount) {
  FileHandle handle;
  mount = -1;
  if (HandleOf(dir, "", handle, mount) == 0) return InodeMark::Handle;
  mount = -1;
  std::uint64_t birth;
  if (BirthTimeOf(dir, "", birth) == 0) return InodeMark::Birth;
  return InodeMark::None;
}

int TakeMark(int dir, const char* name, InodeMark kind, FileIdentity& id, int& mount) {
  mount = -1;
  id.Mark = kind;
  id.MarkValue = 0;
  if (kind == InodeMark::Handle) {
    FileHandle handle;
    if (int error = HandleOf(dir, name, handle, mount)) return error;
    id.MarkValue = Digest(handle);
    return 0;
  }
  // What a listing that kept the time its read began compares with: the birth time.
  if (kind == InodeMark::Birth || kind == InodeMark::BornBefore) {
    id.Mark = InodeMark::Birth;
    return BirthTimeOf(dir, name, id.MarkValue);
  }
  return 0;
}

namespace {

constexpr long ProcSuperMagic = 0x9fa0;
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

}  // namespace

namespace {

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

namespace {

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

}  // namespace

namespace {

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
