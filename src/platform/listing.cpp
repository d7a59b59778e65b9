#include <algorithm>
#include <bit>
#include <cstring>

#include "drive.h"

namespace quillo::platform {

namespace {

std::uint64_t HashName(const DosName& name) {
  std::uint64_t head;
  std::uint32_t last4;
  std::memcpy(&head, name.data(), 8);
  std::memcpy(&last4, name.data() + 7, 4);
  std::uint64_t tail = last4 >> 8;  // the three bytes of the extension
  // The finaliser of MurmurHash3: every input bit reaches the low bits that pick the slot.
  std::uint64_t h = head ^ (tail * 0x9E3779B97F4A7C15u);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

// Two names compared as two words rather than through memcmp: lookups run once per entry.
inline bool SameName(const DosName& a, const DosName& b) {
  std::uint64_t a8, b8;
  std::uint32_t a4, b4;
  std::memcpy(&a8, a.data(), 8);
  std::memcpy(&b8, b.data(), 8);
  std::memcpy(&a4, a.data() + 7, 4);
  std::memcpy(&b4, b.data() + 7, 4);
  return ((a8 ^ b8) | (a4 ^ b4)) == 0;
}

}  // namespace

void Listing::Reserve(std::size_t count) {
  items_.reserve(count);
  if (count * 2 > slots_.size()) Rehash(std::bit_ceil(std::max<std::size_t>(16, count * 2)));
}

// Puts the name of the entry at index in the table, unless an earlier entry holds it; whether
// it was put.
inline bool Listing::Insert(const DosName& name, EntryIndex index) {
  std::size_t mask = slots_.size() - 1;
  std::size_t at = HashName(name) & mask;
  for (EntryIndex slot; (slot = slots_[at]) != NoEntry; at = (at + 1) & mask)
    if (SameName(items_[slot].Name, name)) return false;
  slots_[at] = index;
  return true;
}

void Listing::Rehash(std::size_t size) {
  slots_.assign(size, NoEntry);
  for (EntryIndex i = 0; i < items_.size(); ++i)
    if (items_[i].Flags & FoundByName) Insert(items_[i].Name, i);
}

void Listing::Add(const DosName& name, bool label) { Add(name, label, IsPlainName(name)); }

void Listing::Add(const DosName& name, bool label, bool plain) {
  std::uint8_t flags = label ? Label : plain ? Plain : std::uint8_t{0};
  if (!label) {
    if ((items_.size() + 1) * 2 > slots_.size()) Rehash(std::max<std::size_t>(16, slots_.size() * 2));
    if (Insert(name, static_cast<EntryIndex>(items_.size()))) flags |= FoundByName;
  }
  items_.push_back({name, flags});
}

EntryIndex Listing::Find(const DosName& name) const {
  if (slots_.empty()) return NoEntry;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t at = HashName(name) & mask; slots_[at] != NoEntry; at = (at + 1) & mask)
    if (SameName(items_[slots_[at]].Name, name)) return slots_[at];
  return NoEntry;
}

}  // namespace quillo::platform
