#include "host_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "host_calls.h"
#include "host_proc.h"

namespace quillo::platform {

namespace {

// The f_type of the file systems whose kind matters here (<linux/magic.h>, and fs/ntfs3).
constexpr long Ext4Magic = 0xEF53;  // ext2, ext3 and ext4 alike
constexpr long XfsMagic = 0x58465342;
constexpr long BtrfsMagic = 0x9123683E;
constexpr long TmpfsMagic = 0x01021994;
constexpr long FatMagic = 0x4D44;  // vfat and msdos alike
constexpr long ExfatMagic = 0x2011BAB0;
constexpr long Ntfs3Magic = 0x7366746E;
constexpr long CifsMagic = static_cast<long>(0xFF534D42);
constexpr long Smb2Magic = static_cast<long>(0xFE534D42);
constexpr long FuseMagic = 0x65735546;

// A field of /proc/self/mountinfo for the mount with this id, counted from the one after the
// lone "-": -1 its type, 0 its source, 1 its super block's options; empty when it cannot be
// read or /proc is not procfs.
std::string MountField(std::uint64_t mountId, int field) {
  int fd = OpenProcFile("/proc/self/mountinfo");
  if (fd < 0) return {};
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return {};
  }
  std::string type;
  char* line = nullptr;
  std::size_t capacity = 0;
  const std::string id = std::to_string(mountId) + " ";
  while (getline(&line, &capacity, file) > 0) {
    if (std::strncmp(line, id.c_str(), id.size()) != 0) continue;
    // The optional fields end with a lone "-", and the type, the source and the super block's
    // options follow it.
    const char* separator = std::strstr(line, " - ");
    if (separator == nullptr) break;
    const char* start = separator + 3;
    for (int skip = -1; skip < field && start != nullptr; ++skip) {
      start = std::strchr(start, ' ');
      if (start != nullptr) ++start;
    }
    if (start == nullptr) break;
    std::size_t length = std::strcspn(start, " \n");
    type.assign(start, length);
    break;
  }
  std::free(line);
  std::fclose(file);
  return type;
}

// The type that /proc/self/mountinfo gives the mount with this id ("fuseblk", "fuse.sshfs").
std::string MountType(std::uint64_t mountId) { return MountField(mountId, -1); }

// A FUSE daemon: ntfs-3g by its mount type, or (mounted as a bare "fuseblk") by the attribute
// word it alone offers; any other keeps what Samba keeps, where the daemon has xattrs.
const AttributeStore& FuseDaemonStore(int handle, bool& decided) {
  struct statx stx {};
  std::string type;
  if (statx(handle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    type = MountType(stx.stx_mnt_id);
  std::size_t dot = type.find('.');
  std::string subtype = dot == std::string::npos ? std::string() : type.substr(dot + 1);
  if (subtype == "ntfs" || subtype == "ntfs-3g" || subtype == "ntfs3g") return Ntfs3gStore();
  if (subtype.empty()) {
    EntryHandle entry = EntryHandle::FromPath(Fd(fcntl(handle, F_DUPFD_CLOEXEC, 0)));
    std::optional<std::string> word;
    int error = entry.Valid() ? entry.ReadValue("system.ntfs_attrib_be", word) : errno;
    if (error == 0 && word && word->size() == 4) return Ntfs3gStore();
    decided = error == 0;
  }
  return FuseStore();
}

}  // namespace

std::string MountOptions(int handle) {
  struct statx stx {};
  if (statx(handle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
    return {};
  return MountField(stx.stx_mnt_id, 1);
}

// Whether the kernel gives ext4, XFS, Btrfs and tmpfs multigrain stamps: 6.13 or later.
bool MultigrainStamps() {
  static const bool multigrain = [] {
    struct utsname name {};
    unsigned major = 0, minor = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 13);
  }();
  return multigrain;
}

bool AttributeStore::ShortNames(int, const std::vector<std::string_view>&, std::vector<std::optional<DosName>>&,
                                std::vector<std::string>&) const {
  return false;
}

DirectoryFs ClassifyFileSystem(int handle) {
  struct statfs fs {};
  if (fstatfs(handle, &fs) != 0) return {&SambaStore(), false, false};
  switch (fs.f_type) {
    case Ext4Magic:
    case XfsMagic:
    case BtrfsMagic:
    case TmpfsMagic: return {&SambaStore(), true, true, MultigrainStamps()};
    case FatMagic: return {&FatStore(), false};
    case ExfatMagic: return {&ExfatStore(), false};
    case Ntfs3Magic: return {&Ntfs3Store(), false};
    case CifsMagic:
    case Smb2Magic: return {&CifsStore(), false};
    case FuseMagic: {
      bool decided = true;
      const AttributeStore& store = FuseDaemonStore(handle, decided);
      return {&store, false, decided};
    }
    default: return {&SambaStore(), false};
  }
}

std::uint32_t PatchWindowsWord(std::uint32_t stored, std::uint8_t word) {
  constexpr std::uint32_t Normal = 0x80;
  std::uint32_t patched = (stored & ~std::uint32_t{AttrChangeable} & ~Normal) | (word & AttrChangeable);
  return patched == 0 ? Normal : patched;
}

}  // namespace quillo::platform
