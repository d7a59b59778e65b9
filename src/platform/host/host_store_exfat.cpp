// An exFAT volume mounted by the kernel: the driver keeps the attribute byte on disk but offers
// no way to it (no ioctl, no xattr), save read-only, which it maps onto a file's write bits.
// Hidden, system and archive read as a host file's defaults and cannot be stored.
#include <sys/stat.h>

#include <cerrno>

#include "host_calls.h"
#include "host_store.h"

namespace quillo::platform {

namespace {

class ExfatStoreKind final : public AttributeStore {
 public:
  const char* Name() const override { return "exfat"; }

  int Read(const EntryHandle&, FileType, std::optional<std::string>& value) const override {
    value.reset();
    return 0;
  }

  std::uint8_t Attributes(const HostAttributeState& state) const override {
    HostAttributeState bare = state;
    bare.Value.reset();
    return AttributesOf(bare);
  }

  int Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const override {
    std::uint8_t current = Attributes(state) & AttrChangeable;
    if (word == current) return 0;
    if (((word ^ current) & ~AttrReadOnly) != 0 || state.Kind != FileType::Regular) return EPERM;
    mode_t mode = word & AttrReadOnly ? state.Mode & ~mode_t{0222} : state.Mode | S_IWUSR;
    return entry.ChangeMode(mode);
  }
};

}  // namespace

const AttributeStore& ExfatStore() {
  static const ExfatStoreKind store;
  return store;
}

}  // namespace quillo::platform
