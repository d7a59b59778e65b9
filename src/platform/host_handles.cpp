#include "host_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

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

int EntryHandle::Open(int dir, const char* name, HostKind kind, EntryHandle& out) {
  out = EntryHandle();
  int flags = O_NOFOLLOW | O_CLOEXEC;
  if (kind != HostKind::Other) {
    // O_NONBLOCK: a lease held by another process makes the open fail instead of waiting.
    int data = flags | O_RDONLY | O_NONBLOCK | O_NOCTTY | (kind == HostKind::Directory ? O_DIRECTORY : 0);
    int fd = static_cast<int>(Retried([&] { return openat(dir, name, data); }));
    if (fd >= 0) {
      out.fd_ = Fd(fd);
      return 0;
    }
    if (errno != EACCES && errno != EPERM && errno != EWOULDBLOCK) return errno;
  }
  int fd = static_cast<int>(Retried([&] { return openat(dir, name, flags | O_PATH); }));
  if (fd < 0) return errno;
  out.fd_ = Fd(fd);
  out.pathOnly_ = true;
  return 0;
}

EntryHandle EntryHandle::FromPath(Fd handle) {
  EntryHandle entry;
  entry.fd_ = std::move(handle);
  entry.pathOnly_ = true;
  return entry;
}

std::string EntryHandle::ProcPath() const {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_.Get());
  return path;
}

// The fstat system call itself: the C library's goes through fstatat with an empty path, which
// costs a path buffer each time.
int EntryHandle::Stat(struct stat& st) const { return Error(static_cast<int>(syscall(SYS_fstat, fd_.Get(), &st))); }

int EntryHandle::ReadValue(const char* attribute, std::optional<std::string>& value) const {
  value.reset();
  std::string proc = pathOnly_ ? ProcPath() : std::string();
  auto get = [&](void* buffer, std::size_t size) {
    return pathOnly_ ? getxattr(proc.c_str(), attribute, buffer, size)
                     : fgetxattr(fd_.Get(), attribute, buffer, size);
  };
  // Most values are a few bytes: one call reads them. A longer one is measured and read
  // whole, measured again if it grew in between.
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
    if (length >= 0) {
      whole.resize(static_cast<std::size_t>(length));
      value = std::move(whole);
      return 0;
    }
  }
  if (errno == ENODATA || errno == ENOTSUP) return 0;
  return errno;
}

int EntryHandle::WriteValue(const char* attribute, const std::string& value) const {
  if (pathOnly_) return Error(setxattr(ProcPath().c_str(), attribute, value.data(), value.size(), 0));
  return Error(fsetxattr(fd_.Get(), attribute, value.data(), value.size(), 0));
}

int EntryHandle::Control(unsigned long request, void* argument) const {
  if (pathOnly_) return EBADF;
  return Error(ioctl(fd_.Get(), request, argument));
}

int EntryHandle::RemoveValue() const {
  int result = pathOnly_ ? removexattr(ProcPath().c_str(), DosAttribName) : fremovexattr(fd_.Get(), DosAttribName);
  return result == 0 || errno == ENODATA ? 0 : errno;
}

int EntryHandle::ChangeMode(mode_t mode) const {
  if (pathOnly_) return Error(chmod(ProcPath().c_str(), mode));
  return Error(fchmod(fd_.Get(), mode));
}

int EntryHandle::SetModificationTime(time_t seconds) const { return SetTimes({0, UTIME_OMIT}, seconds); }

int EntryHandle::SetTimes(const struct timespec& access, time_t seconds) const {
  struct timespec times[2] = {access, {seconds, 0}};
  if (pathOnly_) return Error(utimensat(AT_FDCWD, ProcPath().c_str(), times, 0));
  return Error(futimens(fd_.Get(), times));
}

// What a failed change reports once what it did is put back: its own error when the put-back
// went well, so that nothing changed; EIO when the put-back failed too, since the entry is then
// neither as it was nor as asked, which the host drive reports as a write fault.
namespace {
int AfterPutBack(int error, bool putBack) { return putBack ? error : EIO; }
}  // namespace

int StoreAttributes(const EntryHandle& entry, const HostAttributeState& before, const AttributeWrite& write) {
  mode_t mode = before.Mode;
  auto restoreValue = [&] { return before.Value ? entry.WriteValue(*before.Value) : entry.RemoveValue(); };

  // Clearing read-only gives the owner write first, which also lets the owner set the value.
  if (write.Mode && (*write.Mode & S_IWUSR) && !(mode & S_IWUSR)) {
    if (int error = entry.ChangeMode(*write.Mode)) return error;
    if (write.Value) {
      if (int error = entry.WriteValue(*write.Value)) return AfterPutBack(error, entry.ChangeMode(mode) == 0);
    }
    return 0;
  }

  if (write.Value) {
    int error = entry.WriteValue(*write.Value);
    if (error == EACCES && !(mode & S_IWUSR)) {
      // Owner write lent for the change; a user who does not own the entry cannot lend it.
      if (entry.ChangeMode(mode | S_IWUSR) != 0) return error;
      if ((error = entry.WriteValue(*write.Value)) != 0) return AfterPutBack(error, entry.ChangeMode(mode) == 0);
      if (int back = entry.ChangeMode(write.Mode.value_or(mode))) {
        bool valueBack = restoreValue() == 0;
        bool modeBack = entry.ChangeMode(mode) == 0;
        return AfterPutBack(back, valueBack && modeBack);
      }
      return 0;
    }
    if (error != 0) return error;
  }

  if (write.Mode) {
    if (int error = entry.ChangeMode(*write.Mode)) return AfterPutBack(error, !write.Value || restoreValue() == 0);
  }
  return 0;
}

}  // namespace quillo::platform
