// Every other file system keeps DOS attributes as Samba does: the user.DOSATTRIB value and a
// regular file's write bits (see host_attributes.h). On FUSE the daemon may take a chmod and
// store nothing (exfat-fuse does): there a change of the write bits is looked at afterwards,
// and one that did not hold is put back and fails.
#include <sys/stat.h>

#include <cerrno>

#include "host_edit.h"
#include "host_handles.h"
#include "host_store.h"

namespace quillo::platform {

namespace {

class SambaStoreKind : public AttributeStore {
 public:
  const char* Name() const override { return "user.DOSATTRIB"; }

  int Read(const EntryHandle& entry, HostKind kind, std::optional<std::string>& value) const override {
    value.reset();
    // Only regular files and directories carry user attributes.
    if (kind == HostKind::Other) return 0;
    return entry.ReadValue(value);
  }

  std::uint8_t Attributes(const HostAttributeState& state) const override { return AttributesOf(state); }
  bool ReadsByName() const override { return true; }

  int Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const override {
    AttributeWrite write;
    if (PlanAttributeWrite(state, word, write) != Success) return EPERM;
    if (!write.Value && !write.Mode) return 0;
    return StoreAttributes(entry, state, write);
  }
};

class FuseStoreKind final : public SambaStoreKind {
 public:
  const char* Name() const override { return "fuse"; }
  bool ReadsByName() const override { return false; }
  bool ChecksStampAfterWrite() const override { return true; }

  int Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const override {
    AttributeWrite write;
    if (PlanAttributeWrite(state, word, write) != Success) return EPERM;
    if (!write.Value && !write.Mode) return 0;
    if (int error = StoreAttributes(entry, state, write)) return error;
    if (!write.Mode) return 0;
    struct stat st {};
    if (entry.Stat(st) == 0 && (st.st_mode & 0222) == (*write.Mode & 0222)) return 0;
    // The value goes back as it was; an entry left half changed is a write fault.
    if (write.Value && (state.Value ? entry.WriteValue(*state.Value) : entry.RemoveValue()) != 0) return EIO;
    return EPERM;
  }
};

}  // namespace

const AttributeStore& SambaStore() {
  static const SambaStoreKind store;
  return store;
}

const AttributeStore& FuseStore() {
  static const FuseStoreKind store;
  return store;
}

}  // namespace quillo::platform
