#include <algorithm>
#include <bit>
#include <cstring>

#include "drive.h"

namespace quillo::platform {

namespace {

std::uint64_t HashName(const DosName& name) {
  std::uint64_t head;
  std::memcpy(&head, name.data(), 8);
  std::uint64_t tail = name[8] | std::uint64_t{name[9]} << 8 | std::uint64_t{name[10]} << 16;
  // The finaliser of MurmurHash3: every input bit reaches the low bits that pick the slot.
  std::uint64_t h = head ^ (tail * 0x9E3779B97F4A7C15u);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

// Two names compared as two words rather than through memcmp: lookups run once per entry.
bool SameName(const DosName& a, const DosName& b) {
  std::uint64_t a8, b8;
  std::uint32_t a3 = 0, b3 = 0;
  std::memcpy(&a8, a.data(), 8);
  std::memcpy(&b8, b.data(), 8);
  std::memcpy(&a3, a.data() + 8, 3);
  std::memcpy(&b3, b.data() + 8, 3);
  return a8 == b8 && a3 == b3;
}

}  // namespace

void Listing::Reserve(std::size_t count) {
  items_.reserve(count);
  if (count * 2 > slots_.size()) Rehash(std::bit_ceil(std::max<std::size_t>(16, count * 2)));
}

// Puts the entry at index in the table, unless an earlier entry holds its name.
void Listing::Insert(EntryIndex index) {
  std::size_t mask = slots_.size() - 1;
  const DosName& name = items_[index].Name;
  std::size_t at = HashName(name) & mask;
  while (slots_[at] != NoEntry) {
    if (SameName(items_[slots_[at]].Name, name)) return;
    at = (at + 1) & mask;
  }
  slots_[at] = index;
  items_[index].Flags |= FoundByName;
}

void Listing::Rehash(std::size_t size) {
  slots_.assign(size, NoEntry);
  for (EntryIndex i = 0; i < items_.size(); ++i)
    if (items_[i].Flags & FoundByName) Insert(i);
}

void Listing::Add(const DosName& name, bool label) { Add(name, label, IsPlainName(name)); }

void Listing::Add(const DosName& name, bool label, bool plain) {
  items_.push_back({name, label ? Label : plain ? Plain : std::uint8_t{0}});
  if (label) return;
  if (items_.size() * 2 > slots_.size()) Rehash(std::max<std::size_t>(16, slots_.size() * 2));
  Insert(static_cast<EntryIndex>(items_.size() - 1));
}

EntryIndex Listing::Find(const DosName& name) const {
  if (slots_.empty()) return NoEntry;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t at = HashName(name) & mask; slots_[at] != NoEntry; at = (at + 1) & mask)
    if (SameName(items_[slots_[at]].Name, name)) return slots_[at];
  return NoEntry;
}

}  // namespace quillo::platform
