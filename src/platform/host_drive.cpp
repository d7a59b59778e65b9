#include "host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "dos_attrib.h"
#include "text.h"

namespace quillo::platform {

namespace {

constexpr const char* DosAttribName = "user.DOSATTRIB";

DosError FromErrno(int error) {
  switch (error) {
    case ENOENT: return FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return PathNotFound;
    case EROFS: return WriteProtected;
    case EMFILE:
    case ENFILE: return TooManyOpenFiles;
    case EIO: return GeneralFailure;
    default: return AccessDenied;
  }
}

// Host time as a DOS stamp: local time, seconds floored to even, clamped to what the packed
// form holds.
PackedStamp StampFromHostTime(time_t seconds) {
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return 0x00210000;
  int year = local.tm_year + 1900;
  if (year < 1980) return 0x00210000;                         // 1980-01-01 00:00:00
  if (year > 2107) return (127u << 25 | 12u << 21 | 31u << 16) | (23u << 11 | 59u << 5 | 29u);
  std::uint32_t date = static_cast<std::uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  int second = std::min(local.tm_sec, 59);
  std::uint32_t time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | second / 2);
  return date << 16 | time;
}

bool HostTimeFromStamp(PackedStamp stamp, time_t& seconds) {
  std::uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  struct tm local {};
  local.tm_year = static_cast<int>((date >> 9) + 1980 - 1900);
  local.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
  local.tm_mday = static_cast<int>(date & 31);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 63);
  local.tm_sec = static_cast<int>((time & 31) * 2);
  local.tm_isdst = -1;
  seconds = mktime(&local);
  return seconds != static_cast<time_t>(-1);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// A host name that is a valid 8.3 name once upper-cased; anything that would need changing
// beyond the case (blanks, several dots, characters DOS forbids, bytes outside ASCII) is not.
bool ShortNameOf(const std::string& host, DosName& name) {
  if (host.empty() || host.size() > 12) return false;
  name = BlankName();
  std::size_t dot = host.find('.');
  std::size_t baseLength = dot == std::string::npos ? host.size() : dot;
  if (baseLength < 1 || baseLength > 8) return false;
  if (dot != std::string::npos) {
    std::size_t extLength = host.size() - dot - 1;
    if (extLength < 1 || extLength > 3 || host.find('.', dot + 1) != std::string::npos) return false;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (i == dot) continue;
    auto c = static_cast<unsigned char>(host[i]);
    if (c <= 0x20 || c >= 0x7F || c == '*' || c == '?' || !IsNameChar(c)) return false;
    std::size_t at = i < baseLength ? i : 8 + (i - dot - 1);
    name[at] = UpperChar(c);
  }
  return true;
}

// The cleaned characters of an alias: blanks, dots, control codes and the characters that no
// DOS name can hold are dropped; the ones Windows replaces, and bytes outside ASCII, become "_".
std::string AliasPart(const std::string& text, std::size_t limit) {
  std::string part;
  for (char ch : text) {
    if (part.size() == limit) break;
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '.' || std::strchr("\"*/:<>?\\|", c)) continue;
    if (c >= 0x80 || std::strchr("+,;=[]", c)) c = '_';
    part.push_back(static_cast<char>(UpperChar(c)));
  }
  return part;
}

DosName AliasName(const std::string& base, const std::string& ext, unsigned number) {
  std::string tail = "~" + std::to_string(number);
  std::string head = base.substr(0, 8 - std::min<std::size_t>(8, tail.size()));
  std::string full = head + tail;
  DosName name = BlankName();
  std::copy_n(full.begin(), std::min<std::size_t>(8, full.size()), name.begin());
  std::copy(ext.begin(), ext.end(), name.begin() + 8);
  return name;
}

std::string Key(const DosName& name) { return std::string(name.begin(), name.end()); }

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string ParentPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::optional<std::string> ReadDosAttrib(const std::string& path) {
  char buffer[256];
  ssize_t length = getxattr(path.c_str(), DosAttribName, buffer, sizeof buffer);
  if (length < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

class HostDrive final : public Drive {
 public:
  HostDrive(std::string root, std::string current, bool confined)
      : root_(std::move(root)), confined_(confined) {
    DirFor(root_);  // RootDir
    current_ = DirFor(current);
  }

  DosError Current(DirId& dir) override {
    dir = current_;
    return Success;
  }

  DosError Parent(DirId dir, DirId& parent, EntryIndex& index) override {
    if (dir == RootDir || dir >= dirs_.size()) return PathNotFound;
    std::string path = dirs_[dir].Path;
    parent = DirFor(ParentPath(path));
    const Listing* listing = nullptr;
    if (DosError error = List(parent, listing)) return error;
    std::string base = path.substr(path.rfind('/') + 1);
    const auto& hosts = dirs_[parent].HostNames;
    auto it = std::find(hosts.begin(), hosts.end(), base);
    if (it == hosts.end()) return PathNotFound;
    index = static_cast<EntryIndex>(it - hosts.begin());
    return Success;
  }

  DosError Child(DirId dir, EntryIndex index, DirId& child) override {
    std::string path = EntryPath(dir, index);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PathNotFound;
    child = DirFor(path);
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
    State state;
    if (DosError error = ReadState(EntryPath(dir, index), dirs_[dir].HostNames[index], state)) return error;
    info.Attribute = state.Attributes;
    info.Stamp = StampFromHostTime(state.Stat.st_mtime);
    info.Size = state.Stat.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(state.Stat.st_size);
    return Success;
  }

  DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t word) override {
    std::string path = EntryPath(dir, index);
    State state;
    if (DosError error = ReadState(path, dirs_[dir].HostNames[index], state)) return error;
    std::uint8_t current = state.Attributes & AttrChangeable;
    if (word == current) return Success;  // store only what changes
    bool regular = S_ISREG(state.Stat.st_mode), directory = S_ISDIR(state.Stat.st_mode);
    if (!regular && !directory) return AccessDenied;

    // Without a stored value the defaults and the write permission already say it all, unless
    // hidden, system or archive part from their defaults (or a directory becomes read-only).
    std::string value;
    bool store = true;
    if (state.Stored) {
      if (!PatchDosAttrib(*state.Stored, word, value)) return AccessDenied;
    } else {
      value = DosAttribText(word | (directory ? AttrDirectory : 0));
      std::uint8_t defaults = DefaultAttributes(dirs_[dir].HostNames[index], directory);
      store = directory ? word != defaults : (word & ~AttrReadOnly) != defaults;
    }

    // Read-only is also the write permission of a regular file, never of a directory.
    mode_t mode = state.Stat.st_mode & 07777;
    mode_t wanted = mode;
    if (regular && (word & AttrReadOnly)) wanted = mode & ~mode_t{0222};
    if (regular && !(word & AttrReadOnly) && (current & AttrReadOnly)) wanted = mode | S_IWUSR;

    // The owner of a file without write permission may not set its user attributes: lend
    // owner write for the change, as DOSBox and dosemu do.
    bool lend = store && regular && !(mode & S_IWUSR) && geteuid() != 0;
    if (lend && chmod(path.c_str(), mode | S_IWUSR) != 0) return FromErrno(errno);
    mode_t onDisk = lend ? (mode | S_IWUSR) : mode;
    if (store && setxattr(path.c_str(), DosAttribName, value.data(), value.size(), 0) != 0) {
      int error = errno;
      // Without extended attributes only the read-only bit has a home.
      bool onlyReadOnly = ((word ^ current) & ~AttrReadOnly) == 0;
      if (!(error == ENOTSUP && regular && onlyReadOnly)) {
        if (onDisk != mode) chmod(path.c_str(), mode);
        return FromErrno(error);
      }
    }
    if (wanted != onDisk && chmod(path.c_str(), wanted) != 0) return FromErrno(errno);
    return Success;
  }

  DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) override {
    time_t seconds;
    if (!HostTimeFromStamp(stamp, seconds)) return AccessDenied;
    int fd = open(EntryPath(dir, index).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    struct stat st {};
    DosError error = Success;
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) error = AccessDenied;
    else if (futimens(fd, times) != 0) error = FromErrno(errno);
    if (close(fd) != 0 && error == Success) error = FromErrno(errno);
    return error;
  }

 private:
  struct HostDir {
    std::string Path;
    bool Loaded = false;
    DosError LoadError = Success;
    Listing Names;
    std::vector<std::string> HostNames;  // beside Names; "." and ".." for those entries
  };

  struct State {
    struct stat Stat {};
    std::optional<std::string> Stored;
    std::uint8_t Attributes = 0;
  };

  std::uint32_t DirFor(const std::string& path) {
    auto [it, added] = byPath_.try_emplace(path, static_cast<std::uint32_t>(dirs_.size()));
    if (added) {
      dirs_.emplace_back();
      dirs_.back().Path = path;
    }
    return it->second;
  }

  std::string EntryPath(std::uint32_t dir, std::uint32_t index) const {
    const HostDir& d = dirs_[dir];
    const std::string& name = d.HostNames[index];
    if (name == ".") return d.Path;
    if (name == "..") return ParentPath(d.Path);
    return JoinPath(d.Path, name);
  }

  // What an entry without a stored value reads as, less the read-only bit of the permissions.
  static std::uint8_t DefaultAttributes(const std::string& hostName, bool directory) {
    std::uint8_t a = 0;
    if (hostName[0] == '.' && !IsDotName(hostName)) a |= AttrHidden;
    if (!directory) a |= AttrArchive;
    return a;
  }

  static DosError ReadState(const std::string& path, const std::string& hostName, State& state) {
    if (stat(path.c_str(), &state.Stat) != 0) return FromErrno(errno);
    state.Stored = ReadDosAttrib(path);
    bool directory = S_ISDIR(state.Stat.st_mode);
    std::uint8_t a = directory ? AttrDirectory : 0;
    DosAttribValue value;
    if (state.Stored) value = ParseDosAttrib(*state.Stored);
    if (value.Kind != DosAttribValue::Form::Unknown) a |= value.Attributes & AttrChangeable;
    else a |= DefaultAttributes(hostName, directory);
    if (S_ISREG(state.Stat.st_mode) && !(state.Stat.st_mode & S_IWUSR)) a |= AttrReadOnly;
    state.Attributes = a;
    return Success;
  }

  bool InsideRoot(const std::string& path) const {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return false;
    std::string resolved = real;
    if (root_ == "/" || resolved == root_) return true;
    return resolved.compare(0, root_.size(), root_) == 0 && resolved[root_.size()] == '/';
  }

  DosError Load(HostDir& d, bool isRoot) {
    DIR* stream = opendir(d.Path.c_str());
    if (stream == nullptr) return errno == EACCES ? AccessDenied : PathNotFound;
    std::vector<std::string> hosts;
    while (dirent* e = readdir(stream)) {
      std::string name = e->d_name;
      if (IsDotName(name)) continue;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st {};
        std::string path = JoinPath(d.Path, name);
        if (stat(path.c_str(), &st) != 0) continue;  // a dangling link
        if (confined_ && e->d_type == DT_LNK && !InsideRoot(path)) continue;
      }
      hosts.push_back(std::move(name));
    }
    closedir(stream);
    std::sort(hosts.begin(), hosts.end());

    // Valid short names first, in byte order, so that a case-only twin is the one aliased;
    // then the aliases, also in byte order, so that the same directory gives the same ones.
    std::vector<DosName> names(hosts.size());
    std::vector<bool> named(hosts.size(), false);
    std::unordered_set<std::string> taken;
    taken.reserve(hosts.size() * 2);
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (ShortNameOf(hosts[i], names[i]) && taken.insert(Key(names[i])).second) named[i] = true;
    std::unordered_map<std::string, unsigned> nextNumber;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (named[i]) continue;
      const std::string& host = hosts[i];
      std::size_t lead = host.find_first_not_of('.');
      std::string stem = lead == std::string::npos ? std::string() : host.substr(lead);
      std::size_t dot = stem.rfind('.');
      std::string ext = dot == std::string::npos ? std::string() : AliasPart(stem.substr(dot + 1), 3);
      std::string base = AliasPart(dot == std::string::npos ? stem : stem.substr(0, dot), 6);
      unsigned& number = nextNumber[base + "." + ext];
      do names[i] = AliasName(base, ext, ++number);
      while (!taken.insert(Key(names[i])).second);
    }

    std::vector<std::size_t> order(hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::string> shown(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      ShortText text = FormatName(names[i]);
      shown[i].assign(reinterpret_cast<const char*>(text.Chars), text.Length);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return shown[a] < shown[b]; });

    d.HostNames.reserve(hosts.size() + 2);
    d.Names.Reserve(hosts.size() + 2);
    if (!isRoot) {
      d.Names.Add(DotName());
      d.HostNames.emplace_back(".");
      d.Names.Add(DotDotName());
      d.HostNames.emplace_back("..");
    }
    for (std::size_t i : order) {
      d.Names.Add(names[i]);
      d.HostNames.push_back(std::move(hosts[i]));
    }
    return Success;
  }

  std::string root_;
  bool confined_;
  std::uint32_t current_ = 0;
  std::deque<HostDir> dirs_;  // a listing stays where it is while more directories are read
  std::unordered_map<std::string, std::uint32_t> byPath_;
};

}  // namespace

std::unique_ptr<Drive> MakeHostDrive(const std::string& root, const std::string& current, bool confined) {
  return std::make_unique<HostDrive>(root, current, confined);
}

}  // namespace quillo::platform
