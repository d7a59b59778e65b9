#include "host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
#include "host_handles.h"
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

HostKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return HostKind::Regular;
  if (S_ISDIR(mode)) return HostKind::Directory;
  return HostKind::Other;
}

HostKind KindOfType(unsigned char type) {
  if (type == DT_REG) return HostKind::Regular;
  if (type == DT_DIR) return HostKind::Directory;
  return HostKind::Other;
}

struct Identity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Whether the handle (or the name relative to it) is the root of a mount.
bool IsMountRoot(int dir, const char* name) {
  struct statx stx {};
  int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir, name, flags, STATX_INO, &stx) != 0) return false;
  if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return true;  // the kernel cannot tell
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// When the entry's file came to be, for the order of aliases: its birth time where the file
// system keeps one (zero where not), then its inode number.
BirthKey BirthOf(int dir, const char* name) {
  struct statx stx {};
  if (statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &stx) != 0) return {0, 0};
  std::int64_t born = 0;
  if (stx.stx_mask & STATX_BTIME) born = stx.stx_btime.tv_sec * std::int64_t{1000000000} + stx.stx_btime.tv_nsec;
  return {born, stx.stx_ino};
}

// A FUSE daemon may answer a change of the modification time alone and keep nothing
// (exfat-fuse): the stamp is looked at, and set again with the access time as it is, which
// leaves that alone too. 0, or EPERM when the daemon keeps neither.
int CheckStampOnFuse(const EntryHandle& entry, time_t seconds) {
  struct stat st {};
  if (entry.Stat(st) != 0) return EIO;
  if (st.st_mtime == seconds) return 0;
  if (int error = entry.SetTimes(st.st_atim, seconds)) return error;
  if (entry.Stat(st) != 0) return EIO;
  return st.st_mtime == seconds ? 0 : EPERM;
}

// The store of what the handle reaches, when it lies on another file system than the
// directory it was listed in (a mount point, a link's target).
const AttributeStore* StoreFor(const AttributeStore* listed, dev_t listedDev, const struct stat& st, int handle) {
  if (st.st_dev == listedDev) return listed;
  return ClassifyFileSystem(handle).Store;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

enum class Role : std::uint8_t { Plain, Self, Up, Link };

// One entry as the directory read found it.
struct HostEntry {
  std::uint32_t NameOffset = 0, NameLength = 0;
  Role Kind = Role::Plain;
  unsigned char Type = DT_UNKNOWN;  // of the entry itself; of its target for a link
  bool Pinned = false;              // Id is the mounted root's, taken at the first reach
  Identity Id;                      // the entry itself; for a link, the link
  Identity Target;                  // for a link: what it led to
};

struct HostDir {
  Fd Handle;          // O_PATH
  Identity Id;
  std::string Path;   // from the root, "" for the root: only to follow the links it holds
  bool ParentKnown = false;
  DirId Parent = RootDir;
  EntryIndex Index = NoEntry;  // of this directory in its parent's listing
  bool Loaded = false;
  DosError LoadError = Success;
  const AttributeStore* Store = nullptr;  // decided once, by the directory's file system
  Listing Names;
  std::vector<char> HostNames;
  std::vector<HostEntry> Entries;  // beside Names

  std::string_view NameOf(const HostEntry& e) const { return {HostNames.data() + e.NameOffset, e.NameLength}; }
  const char* CNameOf(const HostEntry& e) const { return HostNames.data() + e.NameOffset; }
};

// A reached entry: a handle on the very inode the directory read found, and its state now.
struct Reached {
  const EntryHandle* Handle = nullptr;
  const AttributeStore* Store = nullptr;
  struct stat Stat {};
  HostKind Kind = HostKind::Other;
  bool DotName = false;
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
    if (IdentityOf(st) == dirs_[RootDir].Id) {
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
    if (e->Kind == Role::Self) {
      child = dir;
      return Success;
    }
    if (e->Kind == Role::Up) {
      EntryIndex ignored;
      return Parent(dir, child, ignored);
    }
    if (e->Type != DT_DIR) return PathNotFound;
    HostDir& d = dirs_[dir];
    const char* name = d.CNameOf(*e);
    Fd handle;
    Identity id;
    std::string path;
    if (e->Kind == Role::Link) {
      int error = FollowLink(d, name, handle, path);
      if (error != 0) return error == EACCES ? AccessDenied : PathNotFound;
      struct stat st {};
      if (fstat(handle.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || IdentityOf(st) != e->Target) return PathNotFound;
      id = IdentityOf(st);
    } else {
      handle = Fd(openat(d.Handle.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!handle.Valid()) return errno == EACCES ? AccessDenied : PathNotFound;
      struct stat st {};
      if (fstat(handle.Get(), &st) != 0 || !IsListed(d, *e, st, handle.Get(), "")) return PathNotFound;
      id = IdentityOf(st);
      path = JoinPath(d.Path, name);
    }
    std::uint64_t key = static_cast<std::uint64_t>(dir) << 32 | index;
    if (auto it = children_.find(key); it != children_.end()) {
      child = it->second;
      return dirs_[child].Id == id ? Success : PathNotFound;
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
      d.LoadError = Load(d, dir == RootDir);
      d.Loaded = true;
    }
    listing = &d.Names;
    return d.LoadError;
  }

  DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) override {
    Reached reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    HostAttributeState state;
    if (DosError error = ReadState(reached, state)) return error;
    info.Attribute = reached.Store->Attributes(state);
    info.Stamp = StampFromHostTime(reached.Stat.st_mtime);
    info.Size = reached.Stat.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(reached.Stat.st_size);
    return Success;
  }

  // As ReadEntry, without the stamp: a local time costs more than the rest of the query.
  DosError ReadAttribute(DirId dir, EntryIndex index, std::uint8_t& attribute) override {
    Reached reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    HostAttributeState state;
    if (DosError error = ReadState(reached, state)) return error;
    attribute = reached.Store->Attributes(state);
    return Success;
  }

  DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t attribute) override {
    Reached reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    HostAttributeState state;
    if (DosError error = ReadState(reached, state)) return error;
    // A host file keeps its directory bit as its type, which no attribute write changes: the
    // store is handed the four bits its file system holds.
    std::uint8_t word = attribute & AttrChangeable;
    if ((reached.Store->Attributes(state) & AttrChangeable) == word) return Success;
    last_.ValueRead = false;
    int error = reached.Store->Write(*reached.Handle, state, word);
    return error == 0 ? Success : WriteError(error);
  }

  DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) override {
    Reached reached;
    if (DosError error = Reach(dir, index, reached)) return error;
    if (reached.Kind != HostKind::Regular) return AccessDenied;
    time_t seconds;
    if (!HostTimeFromStamp(stamp, seconds)) return AccessDenied;
    last_.ValueRead = false;
    int error = reached.Handle->SetModificationTime(seconds);
    if (error == 0 && reached.Store == &FuseStore()) error = CheckStampOnFuse(*reached.Handle, seconds);
    return error == 0 ? Success : WriteError(error);
  }

 private:
  DirId NewDir(Fd handle, Identity id, std::string path) {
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

  // Whether what a name of the directory reaches now is the inode the directory read found.
  // A mount point reads as the directory underneath but opens as the mounted root; since a
  // mount point can be neither renamed nor removed, that root is taken, once, as the entry's.
  static bool IsListed(const HostDir& d, HostEntry& e, const struct stat& st, int at, const char* name) {
    Identity id = IdentityOf(st);
    if (id == e.Id) return true;
    if (e.Pinned || e.Type != DT_DIR || !S_ISDIR(st.st_mode) || st.st_dev == d.Id.Dev || !IsMountRoot(at, name))
      return false;
    e.Id = id;
    e.Pinned = true;
    return true;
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
      if (IdentityOf(st) != dirs_[RootDir].Id) return PathNotFound;
      parent = RootDir;
    } else if (auto it = byPath_.find(parentPath); it != byPath_.end()) {
      parent = it->second;
      if (dirs_[parent].Id != IdentityOf(st)) return PathNotFound;
    } else {
      parent = NewDir(std::move(handle), IdentityOf(st), parentPath);
      byPath_[parentPath] = parent;
    }
    const Listing* listing = nullptr;
    if (DosError error = List(parent, listing); error != Success) return error;
    HostDir& p = dirs_[parent];
    for (EntryIndex i = 0; i < p.Entries.size(); ++i) {
      HostEntry& e = p.Entries[i];
      if (e.Kind != Role::Plain || p.NameOf(e) != name) continue;
      struct stat self {};
      if (fstatat(p.Handle.Get(), name.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0) return PathNotFound;
      if (IdentityOf(self) != dirs_[dir].Id || !IsListed(p, e, self, p.Handle.Get(), name.c_str())) return PathNotFound;
      dirs_[dir].ParentKnown = true;
      dirs_[dir].Parent = parent;
      dirs_[dir].Index = i;
      return Success;
    }
    return PathNotFound;
  }

  // Opens what the link entry leads to, beneath the root: an O_PATH handle, and the path from
  // the root it was reached by. 0 or the errno.
  int FollowLink(const HostDir& d, const char* name, Fd& handle, std::string& path) {
    char target[PATH_MAX];
    ssize_t length = readlinkat(d.Handle.Get(), name, target, sizeof target);
    if (length < 0) return errno;
    if (length == 0 || static_cast<std::size_t>(length) == sizeof target) return ENOENT;
    std::string_view text(target, static_cast<std::size_t>(length));
    if (text[0] == '/') {
      // An absolute target is inside when it names the root's own path or a path below it.
      if (rootPath_ != "/") {
        if (text.substr(0, rootPath_.size()) != rootPath_ || (text.size() > rootPath_.size() && text[rootPath_.size()] != '/'))
          return EXDEV;
        text.remove_prefix(rootPath_.size());
      }
      while (!text.empty() && text[0] == '/') text.remove_prefix(1);
      path = std::string(text);
    } else {
      path = JoinPath(d.Path, text);
    }
    return OpenBeneath(dirs_[RootDir].Handle.Get(), path, AvailableResolver(), handle);
  }

  DosError Load(HostDir& d, bool isRoot) {
    std::vector<RawEntry> raw;
    std::vector<char> names;
    int readError = ReadDirectory(d.Handle.Get(), names, raw);
    if (readError != 0 && raw.empty()) return readError == EIO ? ReadFault : AccessDenied;
    // Where the directory read's inode numbers may not be the ones a stat gives (an overlay,
    // FAT and exFAT, whose numbers are made as an inode enters the cache, FUSE, network file
    // systems), each entry is asked.
    DirectoryFs fs = ClassifyFileSystem(d.Handle.Get());
    d.Store = fs.Store;
    bool statEach = !fs.TrustsDirectoryInodes;

    std::vector<HostEntry> found;
    found.reserve(raw.size());
    for (const RawEntry& r : raw) {
      HostEntry e;
      e.NameOffset = r.NameOffset;
      e.NameLength = r.NameLength;
      e.Type = r.Type;
      e.Id = {d.Id.Dev, r.Inode};
      const char* name = names.data() + r.NameOffset;
      if (statEach || r.Type == DT_LNK) {
        struct stat st {};
        if (fstatat(d.Handle.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        e.Id = IdentityOf(st);
        e.Type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      if (e.Type == DT_LNK) {
        // A link is there only while what it leads to is inside the drive.
        e.Kind = Role::Link;
        Fd target;
        std::string path;
        struct stat st {};
        if (FollowLink(d, name, target, path) != 0 || fstat(target.Get(), &st) != 0) continue;
        e.Target = IdentityOf(st);
        e.Type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      found.push_back(e);
    }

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
    KnownNames known;
    if (!d.Store->ShortNames(d.Handle.Get(), hosts, known.Kept)) {
      known.Kept.clear();
      // Where the file system keeps no short names, an alias stays with the file that had it:
      // the names that share a stem are numbered in the order their files were made.
      known.Birth = [&](std::uint32_t i) { return BirthOf(d.Handle.Get(), names.data() + found[order[i]].NameOffset); };
    }
    std::vector<NamedEntry> named = NameDirectory(hosts, known);

    // The names are kept in the order the entries are presented, as the tool walks them.
    d.HostNames.reserve(names.size());
    d.Names.Reserve(named.size() + 2);
    d.Entries.reserve(named.size() + 2);
    if (!isRoot) {
      HostEntry self, up;
      self.Kind = Role::Self;
      up.Kind = Role::Up;
      self.Type = up.Type = DT_DIR;
      d.Names.Add(DotName());
      d.Entries.push_back(self);
      d.Names.Add(DotDotName());
      d.Entries.push_back(up);
    }
    for (const NamedEntry& n : named) {
      HostEntry e = found[order[n.Host]];
      const char* name = names.data() + e.NameOffset;
      e.NameOffset = static_cast<std::uint32_t>(d.HostNames.size());
      d.HostNames.insert(d.HostNames.end(), name, name + e.NameLength + 1);
      d.Names.Add(n.Name);
      d.Entries.push_back(e);
    }
    return readError == 0 ? Success : ReadFault;
  }

  // Reaches the entry: a handle on its inode, checked to be the one the directory read found.
  DosError Reach(DirId dir, EntryIndex index, Reached& out) {
    HostEntry* e = EntryAt(dir, index);
    if (e == nullptr) return FileNotFound;
    HostDir& d = dirs_[dir];
    if (e->Kind == Role::Self || e->Kind == Role::Up) {
      DirId target = dir;
      if (e->Kind == Role::Up) {
        EntryIndex ignored;
        if (Parent(dir, target, ignored) != Success) return FileNotFound;
      }
      return ReachDirectory(dir, target, out);
    }
    const char* name = d.CNameOf(*e);
    out.DotName = name[0] == '.';
    if (e->Kind == Role::Link) return ReachLink(dir, index, name, out);

    if (last_.Dir == dir && last_.Index == index && last_.Handle.Valid()) {
      // The same entry again: served by the handle, once its name is seen to name it still.
      if (fstatat(d.Handle.Get(), name, &out.Stat, AT_SYMLINK_NOFOLLOW) != 0) return ReadError(errno);
      if (IdentityOf(out.Stat) != last_.Id) return FileNotFound;
    } else {
      last_ = LastReached{};
      EntryHandle handle;
      if (int error = EntryHandle::Open(d.Handle.Get(), name, KindOfType(e->Type), handle)) return ReadError(error);
      if (handle.Stat(out.Stat) != 0 || !IsListed(d, *e, out.Stat, handle.Get(), "")) return FileNotFound;
      last_ = {dir, index, std::move(handle), IdentityOf(out.Stat), false, {}, std::nullopt};
    }
    out.Handle = &last_.Handle;
    out.Kind = KindOf(out.Stat.st_mode);
    out.Store = StoreFor(d.Store, d.Id.Dev, out.Stat, out.Handle->Get());
    return Success;
  }

  // "." or "..": the directory's own handle, opened again as itself.
  DosError ReachDirectory(DirId dir, DirId target, Reached& out) {
    last_ = LastReached{};
    EntryHandle handle;
    if (int error = EntryHandle::Open(dirs_[target].Handle.Get(), ".", HostKind::Directory, handle)) return ReadError(error);
    if (handle.Stat(out.Stat) != 0 || IdentityOf(out.Stat) != dirs_[target].Id) return FileNotFound;
    last_ = {dir, NoEntry, std::move(handle), dirs_[target].Id, false, {}, std::nullopt};
    out.Handle = &last_.Handle;
    out.Kind = HostKind::Directory;
    if (dirs_[target].Store == nullptr) dirs_[target].Store = ClassifyFileSystem(dirs_[target].Handle.Get()).Store;
    out.Store = dirs_[target].Store;
    return Success;
  }

  // A link: still the link the directory read found, and still leading to the same inode.
  DosError ReachLink(DirId dir, EntryIndex index, const char* name, Reached& out) {
    last_ = LastReached{};
    HostDir& d = dirs_[dir];
    HostEntry& e = d.Entries[index];
    struct stat link {};
    if (fstatat(d.Handle.Get(), name, &link, AT_SYMLINK_NOFOLLOW) != 0) return ReadError(errno);
    if (!S_ISLNK(link.st_mode) || IdentityOf(link) != e.Id) return FileNotFound;
    Fd target;
    std::string path;
    if (int error = FollowLink(d, name, target, path)) return ReadError(error);
    EntryHandle handle = EntryHandle::FromPath(std::move(target));
    if (handle.Stat(out.Stat) != 0 || IdentityOf(out.Stat) != e.Target) return FileNotFound;
    last_ = {dir, NoEntry, std::move(handle), e.Target, false, {}, std::nullopt};
    out.Handle = &last_.Handle;
    out.Kind = KindOf(out.Stat.st_mode);
    out.Store = StoreFor(d.Store, d.Id.Dev, out.Stat, out.Handle->Get());
    return Success;
  }

  DosError ReadState(const Reached& reached, HostAttributeState& state) {
    state.Kind = reached.Kind;
    state.Mode = reached.Stat.st_mode & 07777;
    state.DotName = reached.DotName;
    state.Value.reset();
    // Only regular files and directories carry user attributes.
    if (reached.Kind == HostKind::Other) return Success;
    bool last = reached.Handle == &last_.Handle;
    if (last && last_.ValueRead && SameTime(last_.ValueChanged, reached.Stat.st_ctim)) {
      state.Value = last_.Value;
      return Success;
    }
    if (int error = reached.Store->Read(*reached.Handle, reached.Kind, state.Value)) return ReadError(error);
    if (last) {
      last_.ValueRead = true;
      last_.ValueChanged = reached.Stat.st_ctim;
      last_.Value = state.Value;
    }
    return Success;
  }

  static bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  // The entry reached last, with its handle. The tool asks about one entry several times in a
  // row (query, edit, open, stamp); the handle serves the same entry again only after a stat
  // of the entry's name relative to its directory's handle shows the same inode, and it is
  // dropped when another entry is reached. "." and "..", and links, are reached anew each time.
  // With it goes the user.DOSATTRIB value last read through the handle and the inode's change
  // time then: every change of a value or of the permissions, by anyone through any name, sets
  // the change time, so while the fresh stat of a later call shows the same time the value is
  // the same. Any write of ours forgets it.
  struct LastReached {
    DirId Dir = RootDir;
    EntryIndex Index = NoEntry;
    EntryHandle Handle;
    Identity Id;
    bool ValueRead = false;
    struct timespec ValueChanged {};
    std::optional<std::string> Value;
  };

  std::string rootPath_;
  bool hasCurrent_ = true;
  DirId current_ = RootDir;
  std::deque<HostDir> dirs_;  // a listing stays where it is while more directories are read
  std::unordered_map<std::uint64_t, DirId> children_;  // (directory << 32 | index) to the child
  std::unordered_map<std::string, DirId> byPath_;      // the working directory and those above it
  LastReached last_;
};

// The path the handle was opened at, as the kernel knows it.
std::string PathOf(int fd, const std::string& fallback) {
  char link[40], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path);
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
