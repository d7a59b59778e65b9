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
#include <memory>
#include <vector>

#include "dos_files.h"
#include "dos_rules.h"

namespace quillo::platform {

using DirId = std::uint32_t;
using EntryIndex = std::uint32_t;
constexpr DirId RootDir = 0;
constexpr EntryIndex NoEntry = 0xFFFFFFFF;

// The names of one directory in the order a search returns them, with a flat index from the
// 11 name bytes to the position: no allocation per entry, one probe per lookup on average.
class Listing {
 public:
  void Reserve(std::size_t count);
  // Adds a name at the end. A volume label is searched for but never looked up by name, and of
  // two equal names the first is the one a lookup finds.
  void Add(const DosName& name, bool label = false);
  // The same, for a caller that has judged the name already (ClassifyName).
  void Add(const DosName& name, bool label, bool plain);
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

 private:
  static constexpr std::uint8_t Label = 1, FoundByName = 2, Plain = 4;
  struct Item {
    DosName Name;
    std::uint8_t Flags;
  };
  void Insert(EntryIndex index);
  void Rehash(std::size_t size);
  std::vector<Item> items_;
  std::vector<EntryIndex> slots_;  // open addressing; NoEntry marks a free slot
};

// What the medium holds for one entry now. Attribute is the whole byte, directory and volume
// label bits included.
struct EntryInfo {
  std::uint8_t Attribute = 0;
  PackedStamp Stamp = 0;
  std::uint32_t Size = 0;
};

class Drive {
 public:
  virtual ~Drive() = default;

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

  // The entry's attribute byte, stamp and size as the medium holds them now.
  // Success; 2 when the entry has gone or is no longer the one listed; 5 unreadable;
  // 161 read fault.
  virtual DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) = 0;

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
