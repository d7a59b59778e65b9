#include "host_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace quillo::platform {

namespace {

int Error(int result) { return result == 0 ? 0 : errno; }

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.Dev = st.st_dev;
  id.Ino = st.st_ino;
  return id;
}

bool SameFile(const FileIdentity& listed, const FileIdentity& now) {
  if (!SameInode(listed, now)) return false;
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
    birth = BirthNanoseconds(stx);
  return 0;
}

std::uint64_t ReadBeginsAt() {
  // Inodes are stamped from the coarse clock, which lags the real time by up to a tick, or
  // (multigrain times, Linux 6.13) from a finer time handed out since, which is never below
  // the coarse clock nor above the real time. A file made before this call is born no later
  // than the real time now; once the coarse clock has passed that, every inode made after is
  // born at or after the coarse time. The coarse clock's first change alone is not enough: a
  // finer stamp of a file made just before can lie beyond it.
  struct timespec tick {}, real {}, coarse {};
  if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) return 0;
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  const std::uint64_t before = nanoseconds(real);
  const struct timespec pause {0, tick.tv_nsec > 0 && tick.tv_nsec < 100000000 ? tick.tv_nsec / 4 : 1000000};
  for (int tries = 0; tries < 200; ++tries) {
    if (clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0) return 0;
    if (nanoseconds(coarse) > before) return nanoseconds(coarse);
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
  birth = BirthNanoseconds(stx);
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

bool SameInode(const FileIdentity& a, const FileIdentity& b) { return a.Dev == b.Dev && a.Ino == b.Ino; }

int IdentityOfHandle(int fd, const struct stat& st, InodeMark kind, FileIdentity& id) {
  id = IdentityOf(st);
  int mount;
  return TakeMark(fd, "", kind, id, mount);
}

bool IsListedInode(int fd, const FileIdentity& listed, int type, struct stat& st, FileIdentity& now) {
  if (listed.Mark == InodeMark::BornBefore) {
    if (StatWithBirth(fd, "", st, now.MarkValue) != 0) return false;
    now.Dev = st.st_dev;
    now.Ino = st.st_ino;
    now.Mark = InodeMark::Birth;
  } else if (syscall(SYS_fstat, fd, &st) != 0 || IdentityOfHandle(fd, st, listed.Mark, now) != 0) {
    return false;
  }
  return (type == AnyType || static_cast<int>(IFTODT(st.st_mode)) == type) && SameFile(listed, now);
}

FileIdentity HeldIdentity(FileIdentity id) {
  id.Mark = InodeMark::None;
  id.MarkValue = 0;
  return id;
}

}  // namespace quillo::platform
