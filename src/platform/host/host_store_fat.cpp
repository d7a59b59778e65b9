// A FAT volume mounted by the kernel (vfat, msdos): the attribute byte on disk, through the FAT
// ioctls, and the 8.3 names the volume holds, through VFAT_IOCTL_READDIR_BOTH. The driver maps
// read-only onto the write bits itself, in both directions; a directory's bit cannot be
// cleared, and the root has no attributes to set (EINVAL).
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "code_page.h"
#include "dos_aliases.h"
#include "host_calls.h"
#include "host_store.h"

namespace quillo::platform {

namespace {

// How the driver gives names outside ASCII: the mount's iocharset, or UTF-8 with "utf8".
enum class NameCharset { Utf8, CodePage437, Latin1, Other };

NameCharset CharsetOf(const std::string& options) {
  NameCharset charset = NameCharset::Other;
  for (std::size_t at = 0; at <= options.size();) {
    std::size_t comma = options.find(',', at);
    if (comma == std::string::npos) comma = options.size();
    std::string_view option(options.data() + at, comma - at);
    if (option == "utf8" || option == "utf8=1" || option == "iocharset=utf8") return NameCharset::Utf8;
    if (option == "iocharset=cp437") charset = NameCharset::CodePage437;
    if (option == "iocharset=iso8859-1") charset = NameCharset::Latin1;
    at = comma + 1;
  }
  return charset;
}

void AppendUtf8(char32_t point, std::string& out) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | point >> 6));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | point >> 12));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// A short name as the driver gave it, in UTF-8 as the alias rule reads names: a code page's
// byte as its character; in an iocharset of another kind each byte outside ASCII stays, and
// stands for a character of no glyph.
std::string AsUtf8(const std::string& name, NameCharset charset) {
  if (charset == NameCharset::Utf8 || charset == NameCharset::Other) return name;
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    AppendUtf8(c < 0x80 || charset == NameCharset::Latin1 ? char32_t{c} : char32_t{GlyphOf(c)}, out);
  }
  return out;
}

class FatStoreKind final : public AttributeStore {
 public:
  const char* Name() const override { return "vfat"; }

  int Read(const EntryHandle& entry, FileType kind, std::optional<std::string>& value) const override {
    value.reset();
    if (kind == FileType::Other) return 0;
    std::uint32_t attributes = 0;
    // An O_PATH handle (a file its user may not read) takes no ioctl.
    if (int error = entry.Control(FAT_IOCTL_GET_ATTRIBUTES, &attributes)) return error == EBADF ? EACCES : error;
    value.emplace(1, static_cast<char>(attributes & 0xFF));
    return 0;
  }

  std::uint8_t Attributes(const HostAttributeState& state) const override {
    std::uint8_t a = state.Kind == FileType::Directory ? AttrDirectory : 0;
    if (!state.Value || state.Value->size() != 1) return a;
    return static_cast<std::uint8_t>(a | (static_cast<std::uint8_t>((*state.Value)[0]) & AttrChangeable));
  }

  int Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const override {
    if (state.Kind == FileType::Other || !state.Value || state.Value->size() != 1) return EPERM;
    auto stored = static_cast<std::uint8_t>((*state.Value)[0]);
    if ((stored & AttrChangeable) == word) return 0;
    std::uint32_t attributes = (stored & ~std::uint32_t{AttrChangeable}) | word;
    return entry.Control(FAT_IOCTL_SET_ATTRIBUTES, &attributes);
  }

  bool ShortNames(int dir, const std::vector<std::string_view>& hosts, std::vector<std::optional<DosName>>& names,
                  std::vector<std::string>& reach) const override {
    names.assign(hosts.size(), std::nullopt);
    reach.assign(hosts.size(), std::string());
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;  // every name then gets an alias
    // Each entry as the long name (or the short one where there is no long name) and its 8.3
    // name on disk. A long name may differ from another only in case (Windows makes such
    // pairs, and fsck.fat calls them clean); the driver looks names up without case and finds
    // the first of the pair for both, so each entry is reached by its 8.3 name, which no other
    // entry of the directory has.
    std::unordered_map<std::string, std::string> shortOf;
    shortOf.reserve(hosts.size());
    struct __fat_dirent both[2];
    for (;;) {
      std::memset(both, 0, sizeof both);
      if (ioctl(fd, VFAT_IOCTL_READDIR_BOTH, both) <= 0) break;
      std::string shortName(both[0].d_name, strnlen(both[0].d_name, sizeof both[0].d_name));
      std::string longName = both[1].d_reclen > 0 ? std::string(both[1].d_name, strnlen(both[1].d_name, sizeof both[1].d_name)) : shortName;
      shortOf.emplace(std::move(longName), std::move(shortName));
    }
    close(fd);
    // The driver gives names in the mount's iocharset: a short name's byte 90h on disk is "É"
    // in UTF-8 and 90h again in code page 437 (with the default, ASCII, it is a "?", which no
    // name holds, and the entry gets an alias).
    NameCharset charset = CharsetOf(MountOptions(dir));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      auto it = shortOf.find(std::string(hosts[i]));
      if (it == shortOf.end()) continue;
      names[i] = ShortNameOf(AsUtf8(it->second, charset));
      if (it->second != hosts[i]) reach[i] = it->second;
    }
    return true;
  }
};

}  // namespace

const AttributeStore& FatStore() {
  static const FatStoreKind store;
  return store;
}

}  // namespace quillo::platform
