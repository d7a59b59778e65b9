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

}  // namespace

void Listing::Reserve(std::size_t count) {
  names_.reserve(count);
  labels_.reserve(count);
}

void Listing::Grow() {
  std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  slots_.assign(size, NoEntry);
  std::size_t mask = size - 1;
  for (EntryIndex i = 0; i < names_.size(); ++i) {
    if (labels_[i]) continue;
    std::size_t at = HashName(names_[i]) & mask;
    while (slots_[at] != NoEntry) {
      if (names_[slots_[at]] == names_[i]) break;  // a second equal name is not indexed
      at = (at + 1) & mask;
    }
    if (slots_[at] == NoEntry) slots_[at] = i;
  }
}

void Listing::Add(const DosName& name, bool label) {
  names_.push_back(name);
  labels_.push_back(label ? 1 : 0);
  if (label) return;
  if (names_.size() * 2 > slots_.size()) {
    Grow();  // indexes every name, this one included
    return;
  }
  std::size_t mask = slots_.size() - 1;
  std::size_t at = HashName(name) & mask;
  while (slots_[at] != NoEntry) {
    if (names_[slots_[at]] == name) return;
    at = (at + 1) & mask;
  }
  slots_[at] = static_cast<EntryIndex>(names_.size() - 1);
}

EntryIndex Listing::Find(const DosName& name) const {
  if (slots_.empty()) return NoEntry;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t at = HashName(name) & mask; slots_[at] != NoEntry; at = (at + 1) & mask)
    if (names_[slots_[at]] == name) return slots_[at];
  return NoEntry;
}

}  // namespace quillo::platform
