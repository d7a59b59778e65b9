// NTFS keeps the Windows attribute word itself. ntfs-3g (FUSE) offers it as
// system.ntfs_attrib_be, big-endian; the kernel's ntfs3 as system.ntfs_attrib, in the machine's
// order. ntfs3's one-byte system.dos_attrib is not used: writing it replaces the whole word
// with the byte, dropping the compressed and sparse flags without converting the data.
// Neither driver enforces read-only through the permissions; the word alone says it.

#include <cerrno>
#include <cstring>
#include <string>

#include "dos_aliases.h"

#include "host_calls.h"
#include "host_proc.h"
#include "host_store.h"

namespace quillo::platform {

bool WindowsWordStore::Decode(const std::optional<std::string>& value, std::uint32_t& word) const {
  if (!value || value->size() != 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(value->data());
  if (bigEndian_) {
    word = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  } else {
    std::memcpy(&word, b, 4);
  }
  return true;
}

int WindowsWordStore::Read(const EntryHandle& entry, FileType kind, std::optional<std::string>& value) const {
  value.reset();
  if (kind == FileType::Other) return 0;
  return entry.ReadValue(attribute_, value);
}

std::uint8_t WindowsWordStore::Attributes(const HostAttributeState& state) const {
  std::uint8_t a = state.Kind == FileType::Directory ? AttrDirectory : 0;
  std::uint32_t word = 0;
  if (!Decode(state.Value, word)) return static_cast<std::uint8_t>(a | (state.Kind == FileType::Directory ? 0 : AttrArchive));
  return static_cast<std::uint8_t>(a | (word & AttrChangeable));
}

int WindowsWordStore::Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const {
  std::uint32_t stored = 0;
  if (state.Kind == FileType::Other || !Decode(state.Value, stored)) return EPERM;
  if ((stored & AttrChangeable) == word) return 0;
  std::uint32_t patched = PatchWindowsWord(stored, word);
  std::string value(4, '\0');
  if (bigEndian_) {
    for (int i = 0; i < 4; ++i) value[static_cast<std::size_t>(i)] = static_cast<char>(patched >> (24 - 8 * i));
  } else {
    std::memcpy(value.data(), &patched, 4);
  }
  return entry.WriteValue(attribute_, value);
}

namespace {

// ntfs-3g also gives the DOS name that a file with a long name has beside it (Windows makes
// one; a file made on Linux has none and gets an alias).
class Ntfs3g final : public WindowsWordStore {
 public:
  Ntfs3g() : WindowsWordStore("ntfs-3g", "system.ntfs_attrib_be", true) {}
  bool ShortNames(int dir, const std::vector<std::string_view>& hosts, std::vector<std::optional<DosName>>& names,
                  std::vector<std::string>& reach) const override {
    names.assign(hosts.size(), std::nullopt);
    reach.assign(hosts.size(), std::string());  // names differ by case here, and reach their own
    // Each asked by its name relative to the directory's handle (getxattrat), or where the
    // kernel lacks that, through the handle's entry in the checked /proc/self/fd; without
    // either no name is taken, and aliases are made.
    std::optional<std::string> value;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      std::string name(hosts[i]);
      int error = ReadValueAt(dir, name.c_str(), "system.ntfs_dos_name", value);
      if (error == ENOSYS) {
        if (ProcFdDirectory() < 0) break;
        error = ReadValueInProcFolder(dir, name.c_str(), "system.ntfs_dos_name", value);
      }
      if (error == 0 && value) names[i] = ShortNameOf(*value);
    }
    return true;
  }
};

}  // namespace

const AttributeStore& Ntfs3gStore() {
  static const Ntfs3g store;
  return store;
}

const AttributeStore& Ntfs3Store() {
  static const WindowsWordStore store("ntfs3", "system.ntfs_attrib", false);
  return store;
}

}  // namespace quillo::platform
