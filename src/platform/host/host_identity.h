// What tells the file a listing found from one that later takes its inode number, and the one
// check that every way of reaching an entry makes against it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace quillo::platform {

// What tells one file apart from another that later gets its inode number: a freed number is
// given to the next new file at once on many file systems (ext4 among them), so the device and
// inode number alone do not. The mark is what reuse changes: the file system's handle for the
// inode (name_to_handle_at), which holds the inode's generation; where the file system gives
// no handles, the birth time; where it gives neither, there is no mark. A listing may also
// take no mark and keep the time its directory read began (BornBefore): an inode born before
// then was alive all through the read, so the number the read found was its own, and a file
// that got the number later was born later. That holds where the kernel sets birth times
// (ext4, XFS, Btrfs, tmpfs) and the clock is not set back during the run.
enum class InodeMark : std::uint8_t { None, Handle, Birth, BornBefore };

struct FileIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  InodeMark Mark = InodeMark::None;
  // For a handle, a 64-bit digest of its type and bytes: two handles of one inode number
  // differ in the generation, which the digest keeps apart as surely as the bytes; for a birth
  // time, the nanoseconds since the epoch; for BornBefore, the time the read began, the same.
  std::uint64_t MarkValue = 0;
};

// A statx's birth time as a Birth mark holds it: nanoseconds since the epoch.
inline std::uint64_t BirthNanoseconds(const struct statx& stx) {
  return static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
}

// The device and inode number of a stat, without a mark.
FileIdentity IdentityOf(const struct stat& st);

// Whether now is the file that was listed: the same device and inode number and, where the
// listing took a mark, the same mark (now's mark must be of the listed kind); where the
// listing kept the time its read began, a birth time (now's mark) before it.
bool SameFile(const FileIdentity& listed, const FileIdentity& now);

// The stat of the entry name of the directory (of the handle itself when name is ""), never
// following a link, with its birth time where the file system gives one (else birth is 0):
// one statx. 0 or the errno.
int StatWithBirth(int dir, const char* name, struct stat& st, std::uint64_t& birth);

// A time at which a directory read may begin, such that every inode made before the call is
// born before it and every inode the file system makes from then on is born at or after it:
// the coarse clock that stamps inodes, once it has passed the real time of the call (at most
// two clock ticks' wait), as nanoseconds since the epoch. 0 where the clock cannot be read.
std::uint64_t ReadBeginsAt();

// The kind of mark the file system of the directory behind the handle gives, and the mount the
// handle is on (-1 where the kind is not Handle).
InodeMark MarkOffered(int dir, int& mount);

// Takes the mark of the given kind of the entry name of the directory (of the handle itself
// when name is ""), never following a link, into id; for a Handle mark also the mount it lies
// on, which differs from its directory's for a mount point. 0 or the errno (EOPNOTSUPP where
// the entry's file system gives no mark of that kind).
int TakeMark(int dir, const char* name, InodeMark kind, FileIdentity& id, int& mount);

// The same inode: where one side is an open handle, the number cannot have been given to
// another file in between, so the device and number say it all.
bool SameInode(const FileIdentity& a, const FileIdentity& b);

// The identity of the inode behind a handle, with a mark of the kind given.
int IdentityOfHandle(int fd, const struct stat& st, InodeMark kind, FileIdentity& id);

constexpr int AnyType = -1;

// The one check that a handle, however it was reached (an entry's name, a link, a directory
// entered, "." or ".."), is on the inode the listing found: its stat and, where the listing
// took one, its mark of the same kind, compared with the listing's identity by SameFile. For a
// listing that kept the time its read began, the stat itself (a statx) brings the birth time.
// True for the listed inode, of the type given (a DT_ value) unless AnyType; st and now are
// what the handle showed.
bool IsListedInode(int fd, const FileIdentity& listed, int type, struct stat& st, FileIdentity& now);

// The identity without its mark: for a directory whose handle the drive holds, whose inode
// number no other file can have meanwhile.
FileIdentity HeldIdentity(FileIdentity id);

}  // namespace quillo::platform
