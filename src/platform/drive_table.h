// The drive table: which back end each drive letter is, for the run, and what the file
// services keep from one call to the next. Everything here lives as long as the drives do:
// it is made when a drive is first used and reset, all at once, by ResetDrives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "drive.h"
#include "short_text.h"

namespace quillo::platform {

// An entry of a drive, or the drive's root (which has no entry).
struct EntryRef {
  Drive* OnDrive = nullptr;
  bool IsRoot = false;
  DirId Dir = RootDir;
  EntryIndex Index = NoEntry;
};

// A file that OpenForUpdate opened: its entry, and the stamp that the entry held at the open,
// which is what DOS returns for the open file until a new one is written.
struct OpenFile {
  EntryRef Entry;
  PackedStamp Stamp = 0;
  bool InUse = false;
};

struct DriveTable {
  // [0] names without a letter, [1] to [26] the letters A to Z; made at the first use.
  std::array<std::unique_ptr<Drive>, 27> Drives;
  std::vector<OpenFile> Files;  // handle FirstHandle + n is Files[n]

  // A run resolves the same directory part for every entry of its search, and asks about each
  // entry several times in a row (query, edit, open). Listings never change while a drive
  // lives, so the last answers stay true as long as the table does.
  struct {
    bool Valid = false;
    unsigned char Letter = 0;
    ShortText Directory;
    DosError Error = Success;
    DirId Dir = RootDir;
  } LastDirectory;
  // The entry that the record bound last addresses, found at its first use (or at the binding,
  // for the entry the last search returned). A record bound earlier has another token and is
  // looked up again.
  struct {
    std::uint32_t Token = 0;  // the record's Binding; 0 for none
    bool Resolved = false;
    DosError Error = Success;
    EntryRef Entry;
  } Bound;

  // The last search, and the entry it returned last. The tool names that entry next by the
  // search's directory part followed by the returned name; when the name parses back into
  // itself, that is the directory the search read and the name it holds, with no second walk.
  struct {
    bool Valid = false;
    unsigned char Letter = 0;
    ShortText Prefix;  // the mask up to its last delimiter, drive included
    DirId Dir = RootDir;
    Drive* OnDrive = nullptr;          // the drive of Letter, and the listing of Dir on it with
    const Listing* Names = nullptr;    // what List said of it: both live as long as the drive
    DosError ListError = Success;
    // The search state as the last call left it in its entry: a call on an entry that still
    // holds it goes on from Position without taking the state apart again.
    std::uint8_t State[21] = {};
    EntryIndex Position = 0;
    PreparedPattern Match;
    bool ReadsEntries = false;   // the mask does not admit every file
    std::uint8_t Mask = 0;
    bool Named = false;  // Prefix is the directory part of the mask that found Dir
    bool Found = false;  // Name is the entry returned last, and a plain name that reaches it
    std::uint8_t NameLength = 0;
    unsigned char Name[16] = {};
    EntryIndex Index = NoEntry;
  } LastSearch;
};

// The table of this run.
DriveTable& Table();

// The drive for a letter ('A' to 'Z'), or for names without one (0); never null. A letter
// without a drive gives one on which every call fails with 3.
Drive& DriveFor(unsigned char letter);

// Flushes every drive that was used; the first failure, or Success.
DosError FlushDrives();

}  // namespace quillo::platform
