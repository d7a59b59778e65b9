#include <algorithm>
#include <bit>
#include <cstring>

#include "drive.h"

namespace quillo::platform {

void Listing::Reserve(std::size_t count) {
  items_.reserve(count);
  if (count * 2 > slots_.size()) Rehash(std::bit_ceil(std::max<std::size_t>(16, count * 2)));
}

void Listing::Rehash(std::size_t size) {
  slots_.assign(size, NoEntry);
  for (EntryIndex i = 0; i < items_.size(); ++i)
    if (items_[i].Flags & FoundByName) Insert(items_[i].Name, i);
}

void Listing::Add(const DosName& name, bool label) { Add(name, label, IsPlainName(name)); }

void Listing::Grow() { Rehash(std::max<std::size_t>(16, slots_.size() * 2)); }

EntryIndex Listing::Find(const DosName& name) const {
  if (slots_.empty()) return NoEntry;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t at = HashName(name) & mask; slots_[at] != NoEntry; at = (at + 1) & mask)
    if (SameName(items_[slots_[at]].Name, name)) return slots_[at];
  return NoEntry;
}

}  // namespace quillo::platform
