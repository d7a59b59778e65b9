#include <algorithm>
#include <bit>
#include <cstring>

#include "drive.h"

namespace quillo::platform {

void Listing::Reserve(std::size_t count) {
  items_.reserve(count);
  expected_ = std::max(expected_, count);
}

void Listing::Rehash(std::size_t size) const {
  slots_.assign(size, NoEntry);
  std::size_t end = unindexed_ == None ? items_.size() : unindexed_;
  for (EntryIndex i = 0; i < end; ++i)
    if (items_[i].Flags & FoundByName) Insert(items_[i].Name, i);
}

void Listing::CatchUp(std::size_t count) const {
  // At most half the slots in use: one probe per lookup on average. The first table is sized
  // for every name Reserve announced, so that it is never rebuilt while the names are added.
  if (count * 2 > slots_.size())
    Rehash(std::bit_ceil(std::max({std::size_t{16}, count * 2, expected_ * 2, slots_.size() * 2})));
  if (unindexed_ != None) {
    for (std::size_t i = unindexed_; i < items_.size(); ++i)
      if ((items_[i].Flags & FoundByName) && !Insert(items_[i].Name, static_cast<EntryIndex>(i)))
        items_[i].Flags = static_cast<std::uint8_t>(items_[i].Flags & ~FoundByName);
    unindexed_ = None;
  }
  indexRoom_ = slots_.size() / 2;
}

void Listing::Add(const DosName& name, bool label) { Add(name, label, IsPlainName(name)); }

EntryIndex Listing::Find(const DosName& name) const {
  if (unindexed_ != None) CatchUp(items_.size());
  if (slots_.empty()) return NoEntry;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = HashName(name) & mask; slots_[at] != NoEntry; at = (at + 1) & mask)
    if (SameName(items_[slots_[at]].Name, name)) return slots_[at];
  return NoEntry;
}

}  // namespace quillo::platform
