#include "host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "host_attributes.h"
#include "host_calls.h"
#include "host_identity.h"
#include "host_proc.h"
#include "host_store.h"
#include "dos_aliases.h"

namespace quillo::platform {

namespace {

// What a failed read of an entry means to DOS: a name that no longer names the listed inode
// (gone, or swapped for a link, a directory or a file) is a vanished file.
DosError ReadError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENXIO: return FileNotFound;
    case EIO: return ReadFault;
    case EMFILE:
    case ENFILE: return TooManyOpenFiles;
    default: return AccessDenied;
  }
}

DosError WriteError(int error) {
  switch (error) {
    case ENOENT: return FileNotFound;
    case EROFS: return WriteProtected;
    case EIO:
    case ENOSPC:
    case EDQUOT: return WriteFault;
    default: return AccessDenied;
  }
}

// Host time as a DOS stamp: local time, seconds floored to even, clamped to what the packed
// form holds.
PackedStamp StampFromHostTime(time_t seconds) {
  constexpr StampFields earliest{1980, 1, 1, 0, 0, 0}, latest{2107, 12, 31, 23, 59, 58};
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return PackStamp(earliest);
  int year = local.tm_year + 1900;
  if (year < 1980) return PackStamp(earliest);
  if (year > 2107) return PackStamp(latest);
  auto field = [](int value) { return static_cast<std::uint16_t>(value); };
  return PackStamp({field(year), field(local.tm_mon + 1), field(local.tm_mday), field(local.tm_hour),
                    field(local.tm_min), field(std::min(local.tm_sec, 59))});
}

bool HostTimeFromStamp(PackedStamp stamp, time_t& seconds) {
  StampFields fields = UnpackStamp(stamp);
  struct tm local {};
  local.tm_year = fields.Year - 1900;
  local.tm_mon = fields.Month - 1;
  local.tm_mday = fields.Day;
  local.tm_hour = fields.Hour;
  local.tm_min = fields.Minute;
  local.tm_sec = fields.Second;
  local.tm_isdst = -1;
  seconds = mktime(&local);
  return seconds != static_cast<time_t>(-1);
}

FileType KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  return FileType::Other;
}

// A directory this large (about 3,000 short names on ext4 or tmpfs) costs more in a mark per
// entry than in two clock ticks' wait before its read.
constexpr off_t LargeDirectoryBytes = 64 * 1024;

// When the entry's file came to be, for the order of aliases: its birth time where the file
// system keeps one (zero where not), then its inode number.
BirthKey AliasOrderOf(int dir, const char* name) {
  struct statx stx {};
  if (statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &stx) != 0) return {0, 0};
  std::int64_t born = 0;
  if (stx.stx_mask & STATX_BTIME) born = stx.stx_btime.tv_sec * std::int64_t{1000000000} + stx.stx_btime.tv_nsec;
  return {born, stx.stx_ino};
}

// A FUSE daemon may answer a change of the modification time alone and keep nothing
// (exfat-fuse): the stamp is looked at, and set again with the access time as it is, which
// leaves that alone too. 0, or EPERM when the daemon keeps neither.
int CheckStampHeld(const EntryHandle& entry, time_t seconds) {
  struct stat st {};
  if (entry.Stat(st) != 0) return EIO;
  if (st.st_mtime == seconds) return 0;
  if (int error = entry.SetTimes(st.st_atim, seconds)) return error;
  if (entry.Stat(st) != 0) return EIO;
  return st.st_mtime == seconds ? 0 : EPERM;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

// What an entry of a listing stands for: a name of the directory, the directory itself
// ("."), its parent (".."), or a symbolic link that leads to an inode beneath the root.
enum class EntryRole : std::uint8_t { Named, Dot, DotDot, Link };

// One entry as the directory read found it.
struct HostEntry {
  std::uint32_t NameOffset = 0, NameLength = 0;
  EntryRole Role = EntryRole::Named;
  unsigned char Type = DT_UNKNOWN;  // of the entry itself; of its target for a link
  FileIdentity Id;                  // the entry itself (for a mount point: the mounted root); for a link, the link
  std::uint32_t Target = 0;         // for a link: what it led to, in its directory's LinkTargets
};

struct HostDir {
  Fd Handle;          // O_PATH
  FileIdentity Id;
  std::string Path;   // from the root, "" for the root: only to follow the links it holds
  bool ParentKnown = false;
  DirId Parent = RootDir;
  EntryIndex Index = NoEntry;  // of this directory in its parent's listing
  bool Loaded = false;
  DosError LoadError = Success;
  const AttributeStore* Store = nullptr;  // decided once, by the directory's file system
  bool FineChangeTimes = false;           // of the same file system (see DirectoryFs)
  Listing Names;
  std::vector<char> HostNames;
  std::vector<HostEntry> Entries;  // beside Names
  std::vector<FileIdentity> LinkTargets;  // links are few: their targets stand apart

  std::string_view NameOf(const HostEntry& e) const { return {HostNames.data() + e.NameOffset, e.NameLength}; }
  const char* CNameOf(const HostEntry& e) const { return HostNames.data() + e.NameOffset; }
};

// An entry reached and seen to be the very inode the directory read found: a handle on it, and
// its state now.
struct VerifiedEntry {
  const EntryHandle* Handle = nullptr;
  const AttributeStore* Store = nullptr;
  struct stat Stat {};
  FileType Kind = FileType::Other;
  bool DotName = false;
  bool Again = false;        // served by the handle of the reach before, the same inode since
  bool FineChanges = false;  // on a file system whose change times move at every change
};

class HostDrive final : public Drive {
 public:
  HostDrive(Fd root, std::string rootPath) : rootPath_(std::move(rootPath)) {
    dirs_.emplace_back();
    HostDir& r = dirs_.back();
    r.Handle = std::move(root);
    struct stat st {};
    if (fstat(r.Handle.Get(), &st) == 0) r.Id = IdentityOf(st);
    r.ParentKnown = true;
  }

  // Names without a leading backslash start in the directory behind the handle, whose path
  // from the root is path; without a handle there is no such directory.
  void SetCurrent(Fd handle, const std::string& path) {
    hasCurrent_ = false;
    struct stat st {};
    if (!handle.Valid() || fstat(handle.Get(), &st) != 0 || st.st_nlink == 0) return;
    hasCurrent_ = true;
    if (SameInode(IdentityOf(st), dirs_[RootDir].Id)) {
      current_ = RootDir;
      return;
    }
    current_ = NewDir(std::move(handle), IdentityOf(st), path);
    byPath_[path] = current_;
  }

  DosError Current(DirId& dir) override {
    if (!hasCurrent_) return PathNotFound;
    dir = current_;
    return Success;
  }

  DosError Parent(DirId dir, DirId& parent, EntryIndex& index) override {
    if (dir == RootDir || dir >= dirs_.size()) return PathNotFound;
    if (!dirs_[dir].ParentKnown)
      if (DosError error = FindParent(dir)) return error;
    parent = dirs_[dir].Parent;
    index = dirs_[dir].Index;
    return Success;
  }

  DosError Child(DirId dir, EntryIndex index, DirId& child) override {
    HostEntry* e = EntryAt(dir, index);
    if (e == nullptr) return PathNotFound;
    if (e->Role == EntryRole::Dot) {
      child = dir;
      return Success;
    }
    if (e->Role == EntryRole::DotDot) {
      EntryIndex ignored;
      return Parent(dir, child, ignored);
    }
    if (e->Type != DT_DIR) return PathNotFound;
    HostDir& d = dirs_[dir];
    const char* name = d.CNameOf(*e);
    Fd handle;
    FileIdentity id;
    std::string path;
    const FileIdentity& listed = e->Role == EntryRole::Link ? d.LinkTargets[e->Target] : e->Id;
    if (e->Role == EntryRole::Link) {
      int error = FollowLink(dir, name, handle);
      if (error != 0) return error == EACCES ? AccessDenied : PathNotFound;
    } else {
      handle = Fd(openat(d.Handle.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!handle.Valid()) return errno == EACCES ? AccessDenied : PathNotFound;
      path = JoinPath(d.Path, name);
    }
    struct stat st {};
    if (!IsListedInode(handle.Get(), listed, DT_DIR, st, id)) return PathNotFound;
    std::uint64_t key = static_cast<std::uint64_t>(dir) << 32 | index;
    if (auto it = children_.find(key); it != children_.end()) {
      child = it->second;
      return SameInode(dirs_[child].Id, id) ? Success : PathNotFound;
    }
    child = NewDir(std::move(handle), id, path);
    dirs_[child].ParentKnown = true;
    dirs_[child].Parent = dir;
    dirs_[child].Index = index;
    children_[key] = child;
    return Success;
  }

  DosError List(DirId dir, const Listing*& listing) override {
    if (dir >= dirs_.size()) return PathNotFound;  // search state from another run
    HostDir& d = dirs_[dir];
    if (!d.Loaded) {
      d.LoadError = Load(dir);
      d.Loaded = true;
    }
    listing = &d.Names;
    return d.LoadError;
  }

  DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) override {
    VerifiedEntry reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    HostAttributeState state;
    if (DosError error = ReadState(reached, state)) return error;
    info.Attribute = reached.Store->Attributes(state);
    info.Stamp = StampFromHostTime(reached.Stat.st_mtime);
    info.Size = reached.Stat.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(reached.Stat.st_size);
    last_.JustRead = reached.Handle == &last_.Handle && last_.Index != NoEntry;
    return Success;
  }

  void Expect(const RunIntent& intent) override { intent_ = intent; }

  // As ReadEntry, without the stamp: a local time costs more than the rest of the query. In a
  // run that changes nothing, by the entry's name: what such a query learns is only shown,
  // never written back onto a handle, for nothing proves that the name named the listed file
  // in the middle of the query as well as at its ends.
  DosError ReadAttribute(DirId dir, EntryIndex index, std::uint8_t& attribute) override {
    DosError byName;
    if (!intent_.Changes && QueryByName(dir, index, attribute, byName)) return byName;
    VerifiedEntry reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    HostAttributeState state;
    if (DosError error = ReadState(reached, state)) return error;
    attribute = reached.Store->Attributes(state);
    return Success;
  }

  DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t attribute) override {
    VerifiedEntry reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    HostAttributeState state;
    if (DosError error = ReadState(reached, state)) return error;
    // A host file keeps its directory bit as its type, which no attribute write changes: the
    // store is handed the four bits its file system holds.
    std::uint8_t word = attribute & AttrChangeable;
    state.Asserted = word & intent_.Sets;
    bool same = (reached.Store->Attributes(state) & AttrChangeable) == word;
    // A word the entry shows already is written only to record a bit the run sets, and only
    // where the entry may be changed at all.
    if (same && state.Asserted == 0) return Success;
    if (!MayChange(reached)) return same ? Success : AccessDenied;
    int error = reached.Store->Write(*reached.Handle, state, word);
    return error == 0 ? Success : WriteError(error);
  }

  DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) override {
    VerifiedEntry reached;
    if (DosError error = Reach(dir, index, reached, true)) return error;
    if (reached.Kind != FileType::Regular) return AccessDenied;
    time_t seconds;
    if (!SecondsOf(stamp, seconds)) return AccessDenied;
    if (!MayChange(reached)) return AccessDenied;
    int error = reached.Handle->SetModificationTime(seconds);
    if (error == 0 && reached.Store->ChecksStampAfterWrite()) error = CheckStampHeld(*reached.Handle, seconds);
    return error == 0 ? Success : WriteError(error);
  }

 private:
  // HostTimeFromStamp, whose mktime looks at the zone file each time, once for each stamp in a
  // row: a run gives every entry the same date, and often the same time.
  bool SecondsOf(PackedStamp stamp, time_t& seconds) {
    if (!stampKnown_ || stamp != lastStamp_) {
      stampKnown_ = HostTimeFromStamp(stamp, lastSeconds_);
      lastStamp_ = stamp;
      if (!stampKnown_) return false;
    }
    seconds = lastSeconds_;
    return true;
  }

  // The query of an entry by its name relative to its directory's handle, never following a
  // link: a statx for the type, mode and identity, the value with getxattrat, and where the
  // file system marks inodes with handles, the mark last, so that the value was read while the
  // name named the listed file at both ends: three calls, or two where the statx brings the
  // mark (a birth time), in place of an open, a stat, the mark, the value and a close. Only for
  // a plain entry of a directory whose store is user.DOSATTRIB and the mode, on the
  // directory's own file system; false where the route does not serve, for the handle's.
  bool QueryByName(DirId dir, EntryIndex index, std::uint8_t& attribute, DosError& result) {
    HostEntry* e = EntryAt(dir, index);
    if (e == nullptr || e->Role != EntryRole::Named) return false;
    HostDir& d = dirs_[dir];
    if (!d.Store->ReadsByName()) return false;
    const char* name = d.CNameOf(*e);
    struct statx stx {};
    bool byBirth = e->Id.Mark == InodeMark::Birth || e->Id.Mark == InodeMark::BornBefore;
    unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_GID | (byBirth ? STATX_BTIME : 0);
    if (statx(d.Handle.Get(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &stx) != 0) {
      result = ReadError(errno);
      return true;
    }
    if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != d.Id.Dev) return false;  // a mount point
    FileIdentity now;
    now.Dev = d.Id.Dev;
    now.Ino = stx.stx_ino;
    if (byBirth) {
      if (!(stx.stx_mask & STATX_BTIME)) return false;
      now.Mark = InodeMark::Birth;
      now.MarkValue = BirthNanoseconds(stx);
    } else if (e->Id.Mark == InodeMark::Handle) {
      now.Mark = InodeMark::Handle;
      now.MarkValue = e->Id.MarkValue;  // taken below, after the value
    }
    if (IFTODT(stx.stx_mode) != e->Type || !SameFile(e->Id, now)) {
      result = FileNotFound;
      return true;
    }
    HostAttributeState state;
    state.Kind = KindOf(stx.stx_mode);
    state.Mode = stx.stx_mode & 07777;
    state.DotName = name[0] == '.';
    state.Owner = stx.stx_uid;
    state.Group = stx.stx_gid;
    if (state.Kind != FileType::Other) {
      int error = ReadValueAt(d.Handle.Get(), name, "user.DOSATTRIB", state.Value);
      if (error == ENOSYS) return false;
      if (error != 0) {
        result = ReadError(error);
        return true;
      }
    }
    if (e->Id.Mark == InodeMark::Handle || e->Id.Mark == InodeMark::BornBefore) {
      // The name is looked at again: the value was read while it named the listed file at
      // both ends of the query.
      int error = 0;
      if (e->Id.Mark == InodeMark::Handle) {
        int mount;
        error = TakeMark(d.Handle.Get(), name, InodeMark::Handle, now, mount);
      } else {
        struct stat again {};
        error = StatWithBirth(d.Handle.Get(), name, again, now.MarkValue);
        now.Ino = again.st_ino;
        if (error == 0 && again.st_dev != d.Id.Dev) now.Dev = again.st_dev;
      }
      if (error != 0) {
        result = ReadError(error);
        return true;
      }
      if (!SameFile(e->Id, now)) {
        result = FileNotFound;
        return true;
      }
    }
    attribute = d.Store->Attributes(state);
    result = Success;
    return true;
  }

  // A file with more than one link may have its others outside the drive; it is changed as
  // chmod -R and touch change it, unless the kernel lets anyone link a file they cannot write
  // (fs.protected_hardlinks off, or not to be told) and the run's user does not own it: then a
  // user could link a file of another's into the drive for the run to change, and it gets
  // nothing, as systemd-tmpfiles refuses such files.
  static bool MayChange(const VerifiedEntry& entry) {
    const struct stat& st = entry.Stat;
    return S_ISDIR(st.st_mode) || st.st_nlink <= 1 || st.st_uid == geteuid() || HardLinksProtected();
  }

  DirId NewDir(Fd handle, FileIdentity id, std::string path) {
    dirs_.emplace_back();
    HostDir& d = dirs_.back();
    d.Handle = std::move(handle);
    d.Id = id;
    d.Path = std::move(path);
    return static_cast<DirId>(dirs_.size() - 1);
  }

  HostEntry* EntryAt(DirId dir, EntryIndex index) {
    if (dir >= dirs_.size() || !dirs_[dir].Loaded || index >= dirs_[dir].Entries.size()) return nullptr;
    return &dirs_[dir].Entries[index];
  }

  // The directory above one that was reached from the working directory, not from its
  // parent: the handle's "..", and this directory's entry in it found by the name its path
  // ends with, then checked to be this very directory.
  DosError FindParent(DirId dir) {
    std::string path = dirs_[dir].Path;
    std::size_t slash = path.rfind('/');
    std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Fd handle(openat(dirs_[dir].Handle.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!handle.Valid() || fstat(handle.Get(), &st) != 0) return PathNotFound;
    DirId parent;
    if (parentPath.empty()) {
      if (!SameInode(IdentityOf(st), dirs_[RootDir].Id)) return PathNotFound;
      parent = RootDir;
    } else if (auto it = byPath_.find(parentPath); it != byPath_.end()) {
      parent = it->second;
      if (!SameInode(dirs_[parent].Id, IdentityOf(st))) return PathNotFound;
    } else {
      parent = NewDir(std::move(handle), IdentityOf(st), parentPath);
      byPath_[parentPath] = parent;
    }
    const Listing* listing = nullptr;
    if (DosError error = List(parent, listing); error != Success) return error;
    HostDir& p = dirs_[parent];
    for (EntryIndex i = 0; i < p.Entries.size(); ++i) {
      HostEntry& e = p.Entries[i];
      if (e.Role != EntryRole::Named || p.NameOf(e) != name) continue;
      // This directory's handle is held, so its number is its own: the entry must name it, and
      // be what the listing found there.
      struct stat self {};
      if (fstatat(p.Handle.Get(), name.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0) return PathNotFound;
      if (!SameInode(IdentityOf(self), dirs_[dir].Id) || !SameInode(IdentityOf(self), e.Id)) return PathNotFound;
      dirs_[dir].ParentKnown = true;
      dirs_[dir].Parent = parent;
      dirs_[dir].Index = i;
      return Success;
    }
    return PathNotFound;
  }

  // Opens what the link entry name of the directory leads to, beneath the root, as an O_PATH
  // handle. A relative target is resolved from the link's own directory, through its handle,
  // never through a path from the root that a rename could send elsewhere; the ".." it starts
  // with climb from that handle, and stop at the root. 0 or the errno (EXDEV for a target that
  // leads out).
  int FollowLink(DirId dir, const char* name, Fd& handle) {
    char target[PATH_MAX];
    ssize_t length = readlinkat(dirs_[dir].Handle.Get(), name, target, sizeof target);
    if (length < 0) return errno;
    if (length == 0 || static_cast<std::size_t>(length) == sizeof target) return ENOENT;
    std::string_view text(target, static_cast<std::size_t>(length));
    int root = dirs_[RootDir].Handle.Get();
    if (text[0] == '/') {
      // An absolute target is inside when it names the root's own path or a path below it.
      if (rootPath_ != "/") {
        if (text.substr(0, rootPath_.size()) != rootPath_ || (text.size() > rootPath_.size() && text[rootPath_.size()] != '/'))
          return EXDEV;
        text.remove_prefix(rootPath_.size());
      }
      while (!text.empty() && text[0] == '/') text.remove_prefix(1);
      return OpenBeneath(root, text, AvailableResolver(), handle);
    }
    Fd base(fcntl(dirs_[dir].Handle.Get(), F_DUPFD_CLOEXEC, 0));
    if (!base.Valid()) return errno;
    FileIdentity at = dirs_[dir].Id;
    int levels = 0;
    for (;;) {
      while (text.substr(0, 2) == "./") text.remove_prefix(2);
      while (!text.empty() && text[0] == '/') text.remove_prefix(1);
      if (text != ".." && text.substr(0, 3) != "../") break;
      ++levels;
      text.remove_prefix(text.size() == 2 ? 2 : 3);
    }
    if (int error = Climb(base, at, levels)) return error;
    // The directory reached must still lie beneath the root: one moved out of the drive since
    // it was entered does not.
    Fd walk(fcntl(base.Get(), F_DUPFD_CLOEXEC, 0));
    if (!walk.Valid()) return errno;
    FileIdentity top = at;
    if (int error = Climb(walk, top, ToTheRoot)) return error;
    return OpenBeneath(base.Get(), text, AvailableResolver(), handle);
  }

  static constexpr int ToTheRoot = -1;

  // The one climb towards the root: up levels directories through ".." from the directory
  // behind the handle, whose identity is at (or, for ToTheRoot, until the root), the handle
  // and identity following. EXDEV where the climb would pass the root, or reaches the top of
  // the file system first (a directory moved out of the drive).
  int Climb(Fd& handle, FileIdentity& at, int levels) {
    for (int step = 0; levels == ToTheRoot ? step < PATH_MAX / 2 : step < levels; ++step) {
      if (SameInode(at, dirs_[RootDir].Id)) return levels == ToTheRoot ? 0 : EXDEV;
      Fd up(openat(handle.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (!up.Valid() || fstat(up.Get(), &st) != 0) return errno;
      if (SameInode(IdentityOf(st), at)) return EXDEV;  // the top of the file system
      handle = std::move(up);
      at = IdentityOf(st);
    }
    if (levels == ToTheRoot) return SameInode(at, dirs_[RootDir].Id) ? 0 : EXDEV;
    return 0;
  }

  DosError Load(DirId dir) {
    HostDir& d = dirs_[dir];
    bool isRoot = dir == RootDir;
    // Where the directory read's inode numbers may not be the ones a stat gives (an overlay,
    // FAT and exFAT, whose numbers are made as an inode enters the cache, FUSE, network file
    // systems), each entry is asked.
    DirectoryFs fs = FileSystemOf(d.Id.Dev, d.Handle.Get());
    d.Store = fs.Store;
    d.FineChangeTimes = fs.FineChangeTimes;
    bool statEach = !fs.TrustsDirectoryInodes;

    // Each entry's mark, so that a later file under its inode number is told apart: one call
    // per entry (name_to_handle_at, or statx for the birth time). The handle's mount tells a
    // mount point from a plain directory at no further cost; without handles each directory
    // is asked. In a large directory of a file system whose kernel sets birth times, a
    // regular file takes no mark: the time the read began, after at most two clock ticks'
    // wait, tells the listed inode from a later one by its birth (see InodeMark).
    int dirMount = -1;
    InodeMark kind = MarkOffered(d.Handle.Get(), dirMount);
    std::uint64_t readBegan = 0;
    if (fs.TrustsDirectoryInodes && kind != InodeMark::None) {
      struct stat self {};
      std::uint64_t birth = 0;
      if (StatWithBirth(d.Handle.Get(), "", self, birth) == 0 && birth != 0 && self.st_size >= LargeDirectoryBytes)
        readBegan = ReadBeginsAt();
    }

    std::vector<RawEntry> raw;
    std::vector<char> names;
    int readError = ReadDirectory(d.Handle.Get(), names, raw);
    if (readError != 0 && raw.empty()) return readError == EIO ? ReadFault : AccessDenied;

    // The 8.3 names the file system keeps, asked before any entry is reached: an entry whose
    // own name may reach another is reached, from its mark on, by the name the store gives.
    std::vector<std::optional<DosName>> keptRaw;
    bool keeps = false;
    {
      std::vector<std::string_view> rawHosts;
      rawHosts.reserve(raw.size());
      for (const RawEntry& r : raw) rawHosts.emplace_back(names.data() + r.NameOffset, r.NameLength);
      std::vector<std::string> reach;
      keeps = d.Store->ShortNames(d.Handle.Get(), rawHosts, keptRaw, reach);
      if (keeps) {
        for (std::size_t j = 0; j < raw.size(); ++j) {
          if (j >= reach.size() || reach[j].empty()) continue;
          raw[j].NameOffset = static_cast<std::uint32_t>(names.size());
          raw[j].NameLength = static_cast<std::uint32_t>(reach[j].size());
          names.insert(names.end(), reach[j].begin(), reach[j].end());
          names.push_back('\0');
        }
      } else {
        keptRaw.clear();
      }
    }

    std::vector<HostEntry> found;
    std::vector<std::optional<DosName>> keptFound;  // beside found, where the store keeps names
    found.reserve(raw.size());
    for (std::size_t j = 0; j < raw.size(); ++j) {
      const RawEntry& r = raw[j];
      HostEntry e;
      e.NameOffset = r.NameOffset;
      e.NameLength = r.NameLength;
      e.Type = r.Type;
      e.Id.Dev = d.Id.Dev;
      e.Id.Ino = r.Inode;
      const char* name = names.data() + r.NameOffset;
      if (readBegan != 0 && r.Type == DT_REG) {
        e.Id.Mark = InodeMark::BornBefore;
        e.Id.MarkValue = readBegan;
        found.push_back(e);
        continue;
      }
      // Without handles a mount point shows only in a stat; directories are few.
      bool statHere = statEach || r.Type == DT_LNK || (kind != InodeMark::Handle && r.Type == DT_DIR);
      int mount = -1;
      if (int error = TakeMark(d.Handle.Get(), name, kind, e.Id, mount)) {
        if (error == ENOENT) continue;  // gone since the read
        // A file system mounted here may give no mark of this kind.
        e.Id.Mark = InodeMark::None;
        statHere = true;
      } else if (kind == InodeMark::Handle && mount != dirMount) {
        statHere = true;
      }
      if (statHere) {
        // The stat of a mount point is the mounted root's: the entry is that root, and a mount
        // swapped in later, with another device or root, is not it.
        struct stat st {};
        if (fstatat(d.Handle.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        e.Id.Dev = st.st_dev;
        e.Id.Ino = st.st_ino;
        e.Type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      if (e.Type == DT_LNK) {
        // A link is there only while what it leads to is inside the drive.
        e.Role = EntryRole::Link;
        Fd target;
        struct stat st {};
        if (FollowLink(dir, name, target) != 0 || fstat(target.Get(), &st) != 0) continue;
        FileIdentity led;
        if (IdentityOfHandle(target.Get(), st, kind, led) != 0) led = IdentityOf(st);
        e.Target = static_cast<std::uint32_t>(d.LinkTargets.size());
        d.LinkTargets.push_back(led);
        e.Type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      found.push_back(e);
      if (keeps) keptFound.push_back(j < keptRaw.size() ? keptRaw[j] : std::nullopt);
    }

    // What the directory read gave is no longer needed: a listing of a million files holds
    // only what stays.
    std::vector<RawEntry>().swap(raw);

    // Byte order of the host names, most of them told apart by their first 8 bytes alone.
    auto nameOf = [&](std::uint32_t i) { return std::string_view(names.data() + found[i].NameOffset, found[i].NameLength); };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(found.size());
    for (std::uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {BytePrefix(nameOf(i)), i};
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : nameOf(a.second) < nameOf(b.second);
    });
    std::vector<std::uint32_t> order(found.size());
    std::vector<std::string_view> hosts;
    hosts.reserve(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      order[i] = keyed[i].second;
      hosts.push_back(nameOf(order[i]));
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(keyed);
    KnownNames known;
    if (keeps) {
      known.Kept.reserve(order.size());
      for (std::uint32_t i : order) known.Kept.push_back(keptFound[i]);
      std::vector<std::optional<DosName>>().swap(keptFound);
    } else {
      // Where the file system keeps no short names, an alias stays with the file that had it:
      // the names that share a stem are numbered in the order their files were made.
      known.Birth = [&](std::uint32_t i) { return AliasOrderOf(d.Handle.Get(), names.data() + found[order[i]].NameOffset); };
    }
    std::vector<NamedEntry> named = NameDirectory(hosts, known);
    // Before names outside ASCII were read in code page 437, each of their bytes was one "_".
    std::vector<std::optional<DosName>> formers = FormerAliases(hosts, known, true);
    known = KnownNames{};
    std::vector<std::string_view>().swap(hosts);

    // The host names stay where the directory read put them.
    d.Names.Reserve(named.size() + 2);
    d.Entries.reserve(named.size() + 2);
    if (!isRoot) {
      HostEntry self, up;
      self.Role = EntryRole::Dot;
      up.Role = EntryRole::DotDot;
      self.Type = up.Type = DT_DIR;
      d.Names.Add(DotName());
      d.Entries.push_back(self);
      d.Names.Add(DotDotName());
      d.Entries.push_back(up);
    }
    const auto first = static_cast<EntryIndex>(d.Names.Size());
    for (const NamedEntry& n : named) {
      d.Names.Add(n.Name);
      d.Entries.push_back(found[order[n.Host]]);
    }
    if (!formers.empty())
      for (std::size_t k = 0; k < named.size(); ++k)
        if (const std::optional<DosName>& former = formers[named[k].Host]; former && *former != named[k].Name)
          d.Names.AddFormer(*former, static_cast<EntryIndex>(first + k));
    d.HostNames = std::move(names);
    return readError == 0 ? Success : ReadFault;
  }

  // Reaches the entry: a handle on its inode, checked to be the one the directory read found.
  // A caller that comes straight after a ReadEntry of the same entry, with nothing between
  // (the stamp write after the open), takes that check as it was: the handle holds the inode,
  // and a rename in between could as well have come just after.
  DosError Reach(DirId dir, EntryIndex index, VerifiedEntry& out, bool straightAfterRead = false) {
    bool checkedJustNow = straightAfterRead && last_.JustRead;
    last_.JustRead = false;
    HostEntry* e = EntryAt(dir, index);
    if (e == nullptr) return FileNotFound;
    HostDir& d = dirs_[dir];
    if (e->Role == EntryRole::Dot || e->Role == EntryRole::DotDot) {
      DirId target = dir;
      if (e->Role == EntryRole::DotDot) {
        EntryIndex ignored;
        if (Parent(dir, target, ignored) != Success) return FileNotFound;
      }
      return ReachDirectory(dir, target, out);
    }
    const char* name = d.CNameOf(*e);
    out.DotName = name[0] == '.';
    if (e->Role == EntryRole::Link) return ReachLink(dir, index, name, out);

    if (last_.Dir == dir && last_.Index == index && last_.Handle.Valid()) {
      // The same entry again: served by the handle, once its name is seen to name it still.
      // The handle keeps the inode, so no other file can have its number meanwhile.
      if (checkedJustNow) {
        out.Stat = last_.Stat;
      } else {
        if (fstatat(d.Handle.Get(), name, &out.Stat, AT_SYMLINK_NOFOLLOW) != 0) return ReadError(errno);
        if (!SameInode(IdentityOf(out.Stat), last_.Id)) return FileNotFound;
      }
      out.Again = true;
    } else {
      // An O_PATH handle first, which opening does nothing to; then the type and the identity,
      // mark included, against the listing's.
      last_ = LastReached{};
      EntryHandle handle;
      if (int error = EntryHandle::Open(d.Handle.Get(), name, handle)) return ReadError(error);
      FileIdentity now;
      if (!IsListedInode(handle.Get(), e->Id, e->Type, out.Stat, now)) return FileNotFound;
      last_ = LastReached{};
      last_.Dir = dir;
      last_.Index = index;
      last_.Handle = std::move(handle);
      last_.Id = now;
    }
    last_.Stat = out.Stat;
    out.Handle = &last_.Handle;
    out.Kind = KindOf(out.Stat.st_mode);
    out.Store = StoreFor(d, out.Stat, out.Handle->Get());
    out.FineChanges = out.Stat.st_dev == d.Id.Dev && d.FineChangeTimes;
    return Success;
  }

  // "." or "..": the directory's own handle, opened again as itself.
  DosError ReachDirectory(DirId dir, DirId target, VerifiedEntry& out) {
    last_ = LastReached{};
    EntryHandle handle;
    if (int error = EntryHandle::Open(dirs_[target].Handle.Get(), ".", handle)) return ReadError(error);
    FileIdentity now;
    if (!IsListedInode(handle.Get(), HeldIdentity(dirs_[target].Id), DT_DIR, out.Stat, now)) return FileNotFound;
    last_.Dir = dir;
    last_.Handle = std::move(handle);
    last_.Id = dirs_[target].Id;
    out.Handle = &last_.Handle;
    out.Kind = FileType::Directory;
    if (dirs_[target].Store == nullptr) dirs_[target].Store = FileSystemOf(dirs_[target].Id.Dev, dirs_[target].Handle.Get()).Store;
    out.Store = dirs_[target].Store;
    return Success;
  }

  // A link: still the link the directory read found, and still leading to the same inode.
  DosError ReachLink(DirId dir, EntryIndex index, const char* name, VerifiedEntry& out) {
    last_ = LastReached{};
    HostDir& d = dirs_[dir];
    HostEntry& e = d.Entries[index];
    struct stat link {};
    if (fstatat(d.Handle.Get(), name, &link, AT_SYMLINK_NOFOLLOW) != 0) return ReadError(errno);
    if (!S_ISLNK(link.st_mode) || !SameInode(IdentityOf(link), e.Id)) return FileNotFound;
    Fd target;
    if (int error = FollowLink(dir, name, target)) return ReadError(error);
    EntryHandle handle = EntryHandle::FromPath(std::move(target));
    FileIdentity now;
    if (!IsListedInode(handle.Get(), d.LinkTargets[e.Target], e.Type, out.Stat, now)) return FileNotFound;
    last_.Dir = dir;
    last_.Handle = std::move(handle);
    last_.Id = now;
    out.Handle = &last_.Handle;
    out.Kind = KindOf(out.Stat.st_mode);
    out.Store = StoreFor(d, out.Stat, out.Handle->Get());
    return Success;
  }

  // What the file system behind the handle, on the device dev, is: asked once for each file
  // system a run reaches (fstatfs, and for FUSE the mount table), not for each directory or
  // entry there. The first handle seen on each is kept, so that the file system stays mounted
  // as long as the run and its device number cannot pass to another mounted meanwhile.
  DirectoryFs FileSystemOf(dev_t dev, int handle) {
    if (auto it = fileSystems_.find(dev); it != fileSystems_.end()) return it->second.Fs;
    DirectoryFs fs = ClassifyFileSystem(handle);
    if (!fs.Decided) return fs;  // a failed call is not remembered for the whole run
    Fd kept(fcntl(handle, F_DUPFD_CLOEXEC, 0));
    if (kept.Valid()) fileSystems_.emplace(dev, KnownFileSystem{std::move(kept), fs});
    return fs;
  }

  // The store of an entry reached from the directory: the directory's, or where the entry lies
  // on another file system (a mount point, a link's target), that one's.
  const AttributeStore* StoreFor(const HostDir& d, const struct stat& st, int handle) {
    return st.st_dev == d.Id.Dev ? d.Store : FileSystemOf(st.st_dev, handle).Store;
  }

  DosError ReadState(const VerifiedEntry& reached, HostAttributeState& state) {
    state.Kind = reached.Kind;
    state.Mode = reached.Stat.st_mode & 07777;
    state.DotName = reached.DotName;
    state.Owner = reached.Stat.st_uid;
    state.Group = reached.Stat.st_gid;
    state.Value.reset();
    // Only regular files and directories carry user attributes. The value read for the same
    // inode before serves again only where its change time, to the nanosecond, has not moved
    // since, on a file system whose change times move at every change; elsewhere (whole
    // seconds on an ext4 with small inodes, a clock tick on older kernels) it is read afresh.
    if (reached.Kind == FileType::Other) return Success;
    const struct timespec& changed = reached.Stat.st_ctim;
    if (reached.Again && reached.FineChanges && last_.ValueKnown && changed.tv_nsec != 0 &&
        changed.tv_sec == last_.ValueChanged.tv_sec && changed.tv_nsec == last_.ValueChanged.tv_nsec) {
      state.Value = last_.Value;
      return Success;
    }
    last_.ValueKnown = false;
    if (int error = reached.Store->Read(*reached.Handle, reached.Kind, state.Value)) return ReadError(error);
    if (reached.Handle == &last_.Handle) {
      last_.Value = state.Value;
      last_.ValueChanged = changed;
      last_.ValueKnown = true;
    }
    return Success;
  }

  // The entry reached last, with its handle. The tool asks about one entry several times in a
  // row (query, edit, open, stamp); the handle serves the same entry again only after a stat
  // of the entry's name relative to its directory's handle shows the same inode, and it is
  // dropped when another entry is reached. "." and "..", and links, are reached anew each time.
  struct LastReached {
    DirId Dir = RootDir;
    EntryIndex Index = NoEntry;
    EntryHandle Handle;
    FileIdentity Id;
    struct stat Stat {};     // as the last reach saw it
    bool JustRead = false;   // the last call was a ReadEntry that reached it
    // The value last read through the handle, and the change time it was read under.
    bool ValueKnown = false;
    std::optional<std::string> Value;
    struct timespec ValueChanged {};
  };

  struct KnownFileSystem {
    Fd Kept;
    DirectoryFs Fs;
  };

  std::string rootPath_;
  std::unordered_map<dev_t, KnownFileSystem> fileSystems_;  // see FileSystemOf
  bool hasCurrent_ = true;
  DirId current_ = RootDir;
  std::deque<HostDir> dirs_;  // a listing stays where it is while more directories are read
  std::unordered_map<std::uint64_t, DirId> children_;  // (directory << 32 | index) to the child
  std::unordered_map<std::string, DirId> byPath_;      // the working directory and those above it
  LastReached last_;
  RunIntent intent_;  // what the file services said the run will do
  // The stamp converted last (see SecondsOf).
  bool stampKnown_ = false;
  PackedStamp lastStamp_ = 0;
  time_t lastSeconds_ = 0;
};

// The path the handle was opened at, as the kernel knows it.
std::string PathOf(int fd, const std::string& fallback) {
  char link[16], path[PATH_MAX];
  int proc = ProcFdDirectory();
  if (proc < 0) return fallback;
  std::snprintf(link, sizeof link, "%d", fd);
  ssize_t length = readlinkat(proc, link, path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path || path[0] != '/') return fallback;
  return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace

std::unique_ptr<Drive> MakeHostDrive(const std::string& root) {
  Fd handle(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!handle.Valid()) return std::make_unique<FailingDrive>(PathNotFound);
  std::string path = PathOf(handle.Get(), root);
  return std::make_unique<HostDrive>(std::move(handle), path);
}

std::unique_ptr<Drive> MakeWorkingDirectoryDrive() {
  Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return std::make_unique<FailingDrive>(PathNotFound);
  auto drive = std::make_unique<HostDrive>(std::move(root), "/");
  Fd current(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') current = Fd();
  std::string_view path(current.Valid() ? cwd + 1 : "");
  drive->SetCurrent(std::move(current), std::string(path));
  return drive;
}

}  // namespace quillo::platform
