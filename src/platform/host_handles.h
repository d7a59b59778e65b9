// Host files reached through handles, never through a path string resolved again: a directory
// is entered relative to its parent's handle, an entry is opened relative to its directory's,
// and a symbolic link is followed only while it stays beneath the drive's root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_attributes.h"

namespace quillo::platform {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// How a path beneath a root is resolved: by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, Linux 5.6), or one component at a time with O_NOFOLLOW and our own
// check where the kernel lacks openat2.
enum class Resolver { Kernel, Components };

// The resolver this kernel offers.
Resolver AvailableResolver();

// Opens what the relative, '/'-separated path names beneath the directory handle root, as an
// O_PATH handle, following links while they stay beneath it. 0, or the errno: EXDEV for a path
// or link that leads out (an absolute link target included), ELOOP for links that loop,
// ENOENT for one that dangles.
int OpenBeneath(int root, std::string_view path, Resolver resolver, Fd& out);

// One entry of a directory read: the name (in the names buffer, followed by a NUL), the inode
// and the type.
struct RawEntry {
  std::uint32_t NameOffset = 0, NameLength = 0;
  ino_t Inode = 0;
  unsigned char Type = 0;  // DT_REG, DT_DIR, DT_LNK, ...
};

// Reads the directory behind the handle, "." and ".." left out. Where the file system gives no
// type (DT_UNKNOWN) the type and inode come from fstatat, never following a link; an entry
// that has gone by then is left out. 0, or the errno of the open or of a read (the entries
// read before a failed read are kept).
int ReadDirectory(int dir, std::vector<char>& names, std::vector<RawEntry>& entries);

// A handle on one entry's inode for the attribute and stamp calls. A regular file or a
// directory is opened for reading where that is allowed (its data is never read), and the
// calls are fsetxattr, fchmod, futimens on it; otherwise (a file its owner cannot read, another
// kind of file, a link's target) it is an O_PATH handle, and the calls reach the very inode
// through /proc/self/fd/N, which the kernel resolves to it.
class EntryHandle {
 public:
  // Opens the entry name of the directory without following a link. 0 or the errno (ELOOP
  // when the name is a link).
  static int Open(int dir, const char* name, HostKind kind, EntryHandle& out);
  // Takes an O_PATH handle, such as OpenBeneath gives.
  static EntryHandle FromPath(Fd handle);

  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  // Each: 0 or the errno.
  int Stat(struct stat& st) const;
  // The user.DOSATTRIB value, whole whatever its size; nothing when there is none or the file
  // system has none. A value that cannot be read (permission, I/O) is an error.
  int ReadValue(std::optional<std::string>& value) const { return ReadValue("user.DOSATTRIB", value); }
  int WriteValue(const std::string& value) const { return WriteValue("user.DOSATTRIB", value); }
  int RemoveValue() const;
  // The same for another extended attribute, as the file system's own stores name them.
  int ReadValue(const char* attribute, std::optional<std::string>& value) const;
  int WriteValue(const char* attribute, const std::string& value) const;
  // An ioctl on the handle, which needs one opened for reading: EBADF on an O_PATH handle.
  int Control(unsigned long request, void* argument) const;
  int ChangeMode(mode_t mode) const;
  // The modification time, whole seconds; the access time is left alone.
  int SetModificationTime(time_t seconds) const;
  // The same with the access time given, for a file system that ignores a change of the
  // modification time alone.
  int SetTimes(const struct timespec& access, time_t seconds) const;

 private:
  std::string ProcPath() const;
  Fd fd_;
  bool pathOnly_ = false;
};

// Stores a planned attribute write on the entry as all or nothing: when a call fails, what the
// earlier ones changed is put back. An owner who lacks write permission may not set a user
// attribute, so owner write is lent for the change and taken back. before is what the plan
// was made from. 0 or the errno of the call that failed; EIO when putting back failed too,
// so that the entry is half changed.
int StoreAttributes(const EntryHandle& entry, const HostAttributeState& before, const AttributeWrite& write);

}  // namespace quillo::platform
