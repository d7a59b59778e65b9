// What a drive back end implements. Directories are numbered by the drive; each is read once
// per run into a Listing that stays as it was read, so that a search over it is neither
// disturbed by changes made during the loop nor costs more per entry in a larger directory.
// Every call returns a DOS error code.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos_files.h"
#include "dos_rules.h"

namespace quillo::platform {

struct Listing {
  std::vector<DosName> Names;  // in the order a search returns them
  // From the 11 name bytes to the position in Names, for the names that a lookup may find: a
  // volume label is searched for but never looked up, and of two equal names the first counts.
  std::unordered_map<std::string, std::uint32_t> Index;

  // Adds a name at the end, indexed unless it is a volume label's.
  void Add(const DosName& name, bool indexed = true);
  // The position of a name, or -1.
  std::int64_t Find(const DosName& name) const;
};

struct EntryInfo {
  std::uint8_t Attribute = 0;
  PackedStamp Stamp = 0;
  std::uint32_t Size = 0;
};

class Drive {
 public:
  virtual ~Drive() = default;

  // The root directory, and the directory that names without a leading backslash start in.
  virtual DosError Root(std::uint32_t& dir) = 0;
  virtual DosError Current(std::uint32_t& dir) = 0;
  // 3 above the root.
  virtual DosError Parent(std::uint32_t dir, std::uint32_t& parent) = 0;
  // The directory that entry index of dir names; 3 when it is not a directory.
  virtual DosError Child(std::uint32_t dir, std::uint32_t index, std::uint32_t& child) = 0;
  // The entry in its parent that names dir; 3 for the root.
  virtual DosError SelfEntry(std::uint32_t dir, std::uint32_t& parent, std::uint32_t& index) = 0;
  virtual bool IsRoot(std::uint32_t dir) = 0;
  // The entries of dir, "." and ".." included where the directory has them.
  virtual DosError List(std::uint32_t dir, const Listing*& listing) = 0;

  virtual DosError GetInfo(std::uint32_t dir, std::uint32_t index, EntryInfo& info) = 0;
  // Whether a search with the attribute mask must read each entry's attributes to decide
  // which entries it returns; when it need not, it leaves the entry's attribute, stamp and size
  // at 0, since the tool reads only the name.
  virtual bool SearchReadsInfo(std::uint16_t mask) = 0;
  // The word has been checked: it carries no bit outside 0x27.
  virtual DosError SetAttributes(std::uint32_t dir, std::uint32_t index, std::uint8_t attributes) = 0;
  // Opens the entry for reading and writing: 5 for a directory or a read-only entry.
  virtual DosError Open(std::uint32_t dir, std::uint32_t index, int& handle) = 0;
  virtual DosError GetStamp(int handle, PackedStamp& stamp) = 0;
  virtual DosError SetStamp(int handle, PackedStamp stamp) = 0;
  virtual DosError Close(int handle) = 0;
  // Everything written is on the medium when this returns.
  virtual void Flush() {}
};

// A drive on which every call fails with the one code.
class FailingDrive final : public Drive {
 public:
  explicit FailingDrive(DosError code) : code_(code) {}
  DosError Root(std::uint32_t&) override { return code_; }
  DosError Current(std::uint32_t&) override { return code_; }
  DosError Parent(std::uint32_t, std::uint32_t&) override { return code_; }
  DosError Child(std::uint32_t, std::uint32_t, std::uint32_t&) override { return code_; }
  DosError SelfEntry(std::uint32_t, std::uint32_t&, std::uint32_t&) override { return code_; }
  bool IsRoot(std::uint32_t) override { return false; }
  DosError List(std::uint32_t, const Listing*&) override { return code_; }
  DosError GetInfo(std::uint32_t, std::uint32_t, EntryInfo&) override { return code_; }
  bool SearchReadsInfo(std::uint16_t) override { return true; }
  DosError SetAttributes(std::uint32_t, std::uint32_t, std::uint8_t) override { return code_; }
  DosError Open(std::uint32_t, std::uint32_t, int&) override { return code_; }
  DosError GetStamp(int, PackedStamp&) override { return code_; }
  DosError SetStamp(int, PackedStamp) override { return code_; }
  DosError Close(int) override { return code_; }

 private:
  DosError code_;
};

// The drive for a letter ('A' to 'Z'), or for names without one (0); never null.
Drive& DriveFor(unsigned char letter);

// Counts the changes of the drive table, so that what was resolved on it can be kept until it
// changes.
std::uint64_t DriveTableGeneration();

// Flushes every drive that was used; the run-time calls it at the end of the run.
void FlushDrives();

}  // namespace quillo::platform
