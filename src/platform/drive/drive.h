// What a drive back end implements: it reads and writes what its medium holds, and nothing
// else. Everything DOS decides the same way on every drive (name templates and matching, "."
// and "..", which entries a search admits, which words may be stored, what may be opened) is
// decided once, above the back ends, in the file services.
//
// Directories are numbered by the drive, the root as RootDir; a number stays valid for the
// drive's life. Each directory is read once into a Listing that stays as it was read, so a
// search over it is neither disturbed by changes made during the loop nor costs more per entry
// in a larger directory. An entry is addressed by its directory and its index in the listing.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "dos_files.h"
#include "dos_rules.h"

namespace quillo::platform {

using DirId = std::uint32_t;
using EntryIndex = std::uint32_t;
constexpr DirId RootDir = 0;
constexpr EntryIndex NoEntry = 0xFFFFFFFF;

// The names of one directory in the order a search returns them, with a flat index from the
// 11 name bytes to the position: no allocation per entry, one probe per lookup on average. The
// index of names added as distinct is built when a lookup first needs it: a run over every
// entry of a directory names each entry by its position and never looks one up.
class Listing {
 public:
  // Room for count names; the index, when it is built, is sized for them at once.
  void Reserve(std::size_t count);
  // Adds a name at the end. A volume label is searched for but never looked up by name, and of
  // two equal names the first is the one a lookup finds.
  void Add(const DosName& name, bool label = false);
  // The same, for a caller that has judged the name already (ClassifyName). Inline: a FAT
  // directory adds every entry it holds.
  [[gnu::always_inline]] void Add(const DosName& name, bool label, bool plain) {
    std::uint8_t flags = label ? Label : plain ? Plain : std::uint8_t{0};
    if (!label) {
      if (items_.size() >= indexRoom_) CatchUp(items_.size() + 1);
      if (Insert(name, static_cast<EntryIndex>(items_.size()))) flags |= FoundByName;
    }
    items_.push_back({name, flags});
  }
  // Adds a name that its caller knows to be unlike every other name of the listing that is no
  // label (a back end that gives each entry a name of its own making), without indexing it now.
  void AddDistinct(const DosName& name) {
    if (unindexed_ == None) unindexed_ = items_.size();
    indexRoom_ = 0;
    items_.push_back({name, static_cast<std::uint8_t>(FoundByName | (ClassifyName(name) & NamePlain ? Plain : 0))});
  }
  // Adds the name unless the listing holds it already (as no label); whether it was added.
  bool AddIfAbsent(const DosName& name) {
    if (items_.size() >= indexRoom_) CatchUp(items_.size() + 1);
    if (!Insert(name, static_cast<EntryIndex>(items_.size()))) return false;
    items_.push_back({name, static_cast<std::uint8_t>(FoundByName | (ClassifyName(name) & NamePlain ? Plain : 0))});
    return true;
  }
  std::uint32_t Size() const { return static_cast<std::uint32_t>(items_.size()); }
  const DosName& Name(EntryIndex index) const { return items_[index].Name; }
  bool IsLabel(EntryIndex index) const { return (items_[index].Flags & Label) != 0; }
  // Whether a lookup of the entry's name finds this very entry: it is no label, and no earlier
  // entry has its name.
  bool IsFoundByName(EntryIndex index) const { return (items_[index].Flags & FoundByName) != 0; }
  // Whether the entry's name as a search returns it is a plain name (IsPlainName) that a lookup
  // finds this very entry by: naming the entry so reaches it.
  bool IsReachedByName(EntryIndex index) const {
    return (items_[index].Flags & (FoundByName | Plain)) == (FoundByName | Plain);
  }
  // The position of a name that is not a label, or NoEntry.
  EntryIndex Find(const DosName& name) const;
  // A name an entry had under an earlier rule for its name, which a user may still type: found
  // only by an exact name that no entry has now, and shown as the entry's name of today.
  void AddFormer(const DosName& name, EntryIndex index) {
    if (Find(name) == NoEntry) formers_.push_back({name, index});
  }
  // The entry whose former name this is, or NoEntry.
  EntryIndex FindFormer(const DosName& name) const {
    for (const auto& f : formers_)
      if (SameName(f.first, name)) return f.second;
    return NoEntry;
  }

 private:
  static constexpr std::uint8_t Label = 1, FoundByName = 2, Plain = 4;
  // Sixteen bytes, a power of two: a listing counts and indexes its items once per name.
  struct alignas(16) Item {
    DosName Name;
    // Mutable for the index alone: a name added as distinct that the index finds held already
    // (which its caller ruled out) loses FoundByName, so that lookups and the flag agree.
    mutable std::uint8_t Flags;
  };
  static std::uint64_t HashName(const DosName& name) {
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
  static bool SameName(const DosName& a, const DosName& b) {
    std::uint64_t a8, b8;
    std::uint32_t a4, b4;
    std::memcpy(&a8, a.data(), 8);
    std::memcpy(&b8, b.data(), 8);
    std::memcpy(&a4, a.data() + 7, 4);
    std::memcpy(&b4, b.data() + 7, 4);
    return ((a8 ^ b8) | (a4 ^ b4)) == 0;
  }
  // Puts the name of the entry at index in the table, unless an earlier entry holds it;
  // whether it was put.
  bool Insert(const DosName& name, EntryIndex index) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = HashName(name) & mask;
    for (EntryIndex slot; (slot = slots_[at]) != NoEntry; at = (at + 1) & mask)
      if (SameName(items_[slot].Name, name)) return false;
    slots_[at] = index;
    return true;
  }
  // Indexes the names added since the last lookup or insertion, in a table with room for count
  // names. Const, since Find calls it: the index is a cache of the names, which never change.
  void CatchUp(std::size_t count) const;
  void Rehash(std::size_t size) const;
  std::vector<Item> items_;
  std::size_t expected_ = 0;  // the names Reserve announced
  static constexpr std::size_t None = ~std::size_t{0};
  // Open addressing, NoEntry marking a free slot, over the items before unindexed_ (None: all).
  mutable std::vector<EntryIndex> slots_;
  mutable std::size_t unindexed_ = None;
  // How many items the index takes before it grows (0 while names wait to be indexed), kept
  // beside it so that an add tests one number.
  mutable std::size_t indexRoom_ = 0;
  std::vector<std::pair<DosName, EntryIndex>> formers_;  // few: only names outside ASCII have them
};

// What the medium holds for one entry now. Attribute is the whole byte, directory and volume
// label bits included.
struct EntryInfo {
  std::uint8_t Attribute = 0;
  PackedStamp Stamp = 0;
  std::uint32_t Size = 0;
};

// What the run will do to the entries it reaches, as the tool says before its search. A run
// that changes nothing may be answered by routes that never hand a value to a change; a run
// that sets bits may need them recorded where a peer of the medium reads them, also when the
// entry shows them already.
struct RunIntent {
  bool Changes = true;    // until the tool says otherwise, every run may change what it reads
  std::uint8_t Sets = 0;  // the attribute bits (0x27) the run sets
};

class Drive {
 public:
  virtual ~Drive() = default;

  // What the run will do; given before the drive is reached for the run, and again whenever
  // the tool says more.
  virtual void Expect(const RunIntent&) {}

  // The directory that names without a leading backslash start in.
  // Success; 3 when there is none (a removed working directory); 152 drive not ready.
  virtual DosError Current(DirId& dir) = 0;

  // The directory above dir, and the index of dir's own entry in that directory's listing.
  // Success; 3 for the root.
  virtual DosError Parent(DirId dir, DirId& parent, EntryIndex& index) = 0;

  // The directory that an entry of dir names.
  // Success; 3 when the entry names no directory (a file, a label, a vanished or swapped
  // entry); 5 when it cannot be entered; 161 read fault.
  virtual DosError Child(DirId dir, EntryIndex index, DirId& child) = 0;

  // The entries of dir, "." and ".." included where the medium has them. The listing is read
  // at the first call and stays valid and unchanged for the drive's life.
  // Success; 3 for a directory number the drive never gave; 5 unreadable; 152 not ready;
  // 161 read fault (the listing then holds what could be read).
  virtual DosError List(DirId dir, const Listing*& listing) = 0;

  // The entry's attribute byte, stamp and size, as the drive last saw them on the medium: a back
  // end that keeps the bytes it listed (FAT, exFAT) answers from them, with its own changes
  // since, and reads nothing; one that keeps no copy (the host tree) reads the medium now. So
  // another program's change to the entry shows here only where the back end reads now; what
  // every back end keeps is the answer after a write: once a change was refused because the
  // entry is no longer the one listed (2), every later call on the entry answers 2 as well.
  // Success; 2 when the entry has gone or is no longer the one listed, as far as the drive has
  // seen; 5 unreadable; 161 read fault.
  virtual DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) = 0;

  // The entry's attribute byte alone, as ReadEntry gives it: for a back end whose stamp costs
  // more to read than the byte (a host file's local time), the query of the byte skips it.
  virtual DosError ReadAttribute(DirId dir, EntryIndex index, std::uint8_t& attribute) {
    EntryInfo info;
    DosError error = ReadEntry(dir, index, info);
    attribute = info.Attribute;
    return error;
  }

  // Stores the attribute byte as it comes. The file services make it: the word's changeable
  // bits with the directory and label bits that ReadEntry gave for the entry, so no back end
  // keeps a rule of its own about them (a medium that holds the directory bit elsewhere, as a
  // host file's type, stores the rest). Changes nothing when the entry already holds it.
  // Success; 2 gone or swapped; 5 the medium refuses; 150 write-protected; 160 write fault.
  virtual DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t attribute) = 0;

  // Stores the entry's last-write date and time; nothing else of the entry changes.
  // Success; 2 gone or swapped; 5 the medium refuses; 150 write-protected; 160 write fault.
  virtual DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) = 0;

  // Everything written is on the medium when this returns.
  // Success; 160 write fault (what failed to reach the medium is not dropped silently).
  virtual DosError Flush() { return Success; }
};

// A drive on which every call fails with the one code.
class FailingDrive final : public Drive {
 public:
  explicit FailingDrive(DosError code) : code_(code) {}
  DosError Current(DirId&) override { return code_; }
  DosError Parent(DirId, DirId&, EntryIndex&) override { return code_; }
  DosError Child(DirId, EntryIndex, DirId&) override { return code_; }
  DosError List(DirId, const Listing*&) override { return code_; }
  DosError ReadEntry(DirId, EntryIndex, EntryInfo&) override { return code_; }
  DosError WriteAttribute(DirId, EntryIndex, std::uint8_t) override { return code_; }
  DosError WriteStamp(DirId, EntryIndex, PackedStamp) override { return code_; }

 private:
  DosError code_;
};

}  // namespace quillo::platform
