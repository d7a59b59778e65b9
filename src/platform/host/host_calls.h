// Host files reached through handles, never through a path string resolved again: a directory
// is entered relative to its parent's handle, an entry is opened relative to its directory's,
// and a symbolic link is followed only while it stays beneath the drive's root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace quillo::platform {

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

// A handle on one entry's inode for the attribute and stamp calls: always an O_PATH handle,
// which opening has no effect on (a FIFO's writer is not released, a lease is not broken, a
// device is not opened, the access time stays). The calls act on the handle itself where the
// kernel has such calls (fchmodat2 with AT_EMPTY_PATH, utimensat with AT_EMPTY_PATH), and
// otherwise on the very inode through the handle's entry in /proc/self/fd (the kernel
// resolves it to the inode, not to a name), which is used only once it is seen to be procfs.
// Without such a /proc the value calls and the fallbacks fail with EACCES.
class EntryHandle {
 public:
  // Opens the entry name of the directory without following a link. 0 or the errno (ELOOP
  // is never given: a link is opened as the link).
  static int Open(int dir, const char* name, EntryHandle& out);
  // Takes an O_PATH handle, such as OpenBeneath gives.
  static EntryHandle FromPath(Fd handle);

  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  // Each: 0 or the errno.
  int Stat(struct stat& st) const;
  // The user.DOSATTRIB value, whole whatever its size; nothing when there is none or the file
  // system has none. A value that cannot be read (permission, I/O) is an error, and so is one
  // that changes its size between the measure and the read (ESTALE).
  int ReadValue(std::optional<std::string>& value) const { return ReadValue("user.DOSATTRIB", value); }
  int WriteValue(const std::string& value) const { return WriteValue("user.DOSATTRIB", value); }
  int RemoveValue() const;
  // The same for another extended attribute, as the file system's own stores name them.
  int ReadValue(const char* attribute, std::optional<std::string>& value) const;
  int WriteValue(const char* attribute, const std::string& value) const;
  // An ioctl on the inode, through a handle opened for reading for the call: the O_PATH
  // handle reopened through /proc/self/fd, which reaches this very inode, and only for a
  // regular file or a directory (O_NONBLOCK: a lease fails the call at once, EWOULDBLOCK).
  int Control(unsigned long request, void* argument) const;
  int ChangeMode(mode_t mode) const;
  // The modification time, whole seconds; the access time is left alone.
  int SetModificationTime(time_t seconds) const;
  // The same with the access time given, for a file system that ignores a change of the
  // modification time alone.
  int SetTimes(const struct timespec& access, time_t seconds) const;

 private:
  Fd fd_;
};

// The extended attribute of the entry name of the directory, read by the name without
// following a link (getxattrat, Linux 6.13), as EntryHandle::ReadValue reads it: for a query
// that opens nothing. ENOSYS where the kernel has no getxattrat.
int ReadValueAt(int dir, const char* name, const char* attribute, std::optional<std::string>& value);

// The same where the kernel has no getxattrat: by the name relative to the directory's entry
// in the checked /proc/self/fd (see ProcFdDirectory), which a /proc put in place later does
// not reach. EACCES where there is no such folder.
int ReadValueInProcFolder(int dir, const char* name, const char* attribute, std::optional<std::string>& value);

}  // namespace quillo::platform
