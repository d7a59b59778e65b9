// The file services over FAT images in memory: a name that a search has just returned is
// resolved without a second walk, and must reach exactly the entry that a name parsed and
// walked anew reaches, on damaged images too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos_files.h"
#include "drive.h"
#include "host_drive.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::test;

namespace {

ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

struct Named {
  std::string Name;  // the 11 bytes of the entry
  std::uint8_t Attribute;
};

// A 1.44 MB image whose root holds the entries in order, each with its own attribute byte.
std::vector<std::uint8_t> ImageWith(const TempDir& dir, const std::vector<Named>& entries) {
  std::vector<std::string> names;
  for (const Named& e : entries) names.push_back(e.Name);
  std::ifstream in(MakeImageWithNames(dir, names), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::size_t root = 19 * 512;  // one reserved sector and two FATs of nine
  for (std::size_t i = 0; i < entries.size(); ++i) bytes[root + 32 * i + 11] = entries[i].Attribute;
  return bytes;
}

// Runs a search over the root of drive A and, for each entry it returns, asks for the
// attributes of the entry by the name prefix + returned name and then writes them with one
// bit more. What it saw, and the image afterwards.
struct Outcome {
  std::vector<std::string> Seen;
  std::vector<std::uint8_t> Image;
};

// The name is bound whole (BindFile) or as the prefix and the name (BindJoined).
Outcome SearchAndEdit(std::vector<std::uint8_t> image, const std::string& prefix, bool joined = false) {
  ResetRun();
  quillo::platform::InstallDiskDrive('A', image, image.size(), 0);
  Outcome outcome;
  SearchEntry entry;
  FindFirstEntry(T("A:\\*.*"), SearchEveryEntry, entry);
  for (; LastDosError == Success; FindNextEntry(entry)) {
    FileRecord file;
    if (joined) BindJoined(file, T(prefix), entry.Name);
    else BindFile(file, T(prefix + ToString(entry.Name)));
    std::uint16_t attributes = ReadAttributes(file);
    std::string seen = ToString(entry.Name) + " " + std::to_string(attributes) + "/" + std::to_string(LastDosError);
    WriteAttributes(file, static_cast<std::uint16_t>((attributes | AttrSystem) & AttrChangeable));
    outcome.Seen.push_back(seen + " " + std::to_string(LastDosError));
  }
  ResetRun();  // flushes the drive
  outcome.Image = image;
  return outcome;
}

TEST(FileServicesTest, ANameJustReturnedReachesWhatAFreshLookupReaches) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  const std::vector<Named> entries = {
      {"FOO     TXT", 0x21},
      {"FOO     TXT", 0x22},  // a twin on a damaged image: a lookup finds the first
      {"BAR     TXT", 0x08},  // a label, then a file of its name
      {"BAR     TXT", 0x20},
      {"LBL     ONL", 0x08},  // a label without a file of its name
      {"lower   txt", 0x20},
      {".          ", 0x10},
      {"..         ", 0x10},
      {"\x01ODD    TXT", 0x20},
      {"\x05" "E5     TXT", 0x20},
      {"\x7f" "DEL    TXT", 0x20},
      {"\x81UML    TXT", 0x20},  // lower case in code page 437
      {"\x9aUML    TXT", 0x21},
      {"\xe0" "ALPHA  TXT", 0x20},
      {"A B     C D", 0x20},
      {" LEAD   TXT", 0x20},
      {"        TXT", 0x20},
      {"NOEXT      ", 0x20},
      {"ABCDEFGH XY", 0x20},
  };
  std::vector<std::uint8_t> image = ImageWith(dir, entries);
  // "A:\" as the search's own prefix takes the short way; "a:\" names the same entries but is
  // not the prefix, so each name is parsed and looked up.
  Outcome fast = SearchAndEdit(image, "A:\\");
  Outcome slow = SearchAndEdit(image, "a:\\");
  EXPECT_EQ(fast.Seen, slow.Seen);
  for (const char* prefix : {"A:\\", "a:\\"}) {
    Outcome joined = SearchAndEdit(image, prefix, true);
    EXPECT_EQ(joined.Seen, fast.Seen) << prefix;
    EXPECT_TRUE(joined.Image == fast.Image) << prefix;
  }
  EXPECT_EQ(fast.Seen.size(), entries.size());
  EXPECT_TRUE(fast.Image == slow.Image) << "the two ways changed different entries";
  EXPECT_FALSE(fast.Image == image) << "nothing was written";
}

TEST(FileServicesTest, ADriveInstalledAfterASearchIsLookedUpAnew) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir first, second;
  std::vector<std::uint8_t> before = ImageWith(first, {{"A       TXT", 0x20}});
  std::vector<std::uint8_t> after = ImageWith(second, {{"B       TXT", 0x22}});
  ResetRun();
  quillo::platform::InstallDiskDrive('A', before, before.size(), 0);
  SearchEntry entry;
  FindFirstEntry(T("A:\\*.*"), SearchEveryEntry, entry);
  ASSERT_EQ(LastDosError, Success);
  ASSERT_EQ(ToString(entry.Name), "A.TXT");
  quillo::platform::InstallDiskDrive('A', after, after.size(), 0);
  FileRecord file;
  BindFile(file, T("A:\\A.TXT"));
  EXPECT_EQ(ReadAttributes(file), 0);
  EXPECT_EQ(LastDosError, FileNotFound);
  BindFile(file, T("A:\\B.TXT"));
  EXPECT_EQ(ReadAttributes(file), 0x22);
  ResetRun();
}

// Files open at once each keep their own handle, the lowest one free when they were opened, and
// a handle that was closed, or whose drive was replaced, answers 6; the stamps go to the files
// that were opened.
TEST(FileServicesTest, EachOpenFileIsReachedByItsOwnHandle) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  std::vector<std::uint8_t> image = ImageWith(dir, {{"A       TXT", 0x20}, {"B       TXT", 0x20}, {"C       TXT", 0x20}});
  ResetRun();
  quillo::platform::InstallDiskDrive('A', image, image.size(), 0);
  FileRecord a, b, c;
  BindFile(a, T("A:\\A.TXT"));
  BindFile(b, T("A:\\B.TXT"));
  BindFile(c, T("A:\\C.TXT"));
  OpenForUpdate(a);
  OpenForUpdate(b);  // the table grows for it
  ASSERT_EQ(LastDosError, Success);
  EXPECT_EQ(a.Handle, 5);
  EXPECT_EQ(b.Handle, 6);
  WriteStamp(a, 0x11112222);
  EXPECT_EQ(LastDosError, Success);
  WriteStamp(b, 0x33334444);
  EXPECT_EQ(ReadStamp(a), 0x11112222u);
  EXPECT_EQ(ReadStamp(b), 0x33334444u);
  FileRecord stale = a;
  CloseFile(a);
  EXPECT_EQ(ReadStamp(a), 0u);
  EXPECT_EQ(LastDosError, InvalidHandle);
  OpenForUpdate(c);
  EXPECT_EQ(c.Handle, 5);
  WriteStamp(c, 0x55556666);
  EXPECT_EQ(ReadStamp(b), 0x33334444u);
  // A copy of the closed record names handle 5 again, which is C's now.
  EXPECT_EQ(ReadStamp(stale), 0x55556666u);
  CloseFile(c);
  CloseFile(c);
  EXPECT_EQ(LastDosError, InvalidHandle);
  WriteStamp(stale, 0x77778888);
  EXPECT_EQ(LastDosError, InvalidHandle);
  CloseFile(b);
  OpenForUpdate(b);
  EXPECT_EQ(b.Handle, 5);
  EXPECT_EQ(ReadStamp(b), 0x33334444u);
  EXPECT_EQ(FlushAllDrives(), Success);
  // The drive goes with B open: its handle is no file's any more.
  std::vector<std::uint8_t> copy = image;
  quillo::platform::InstallDiskDrive('A', copy, copy.size(), 0);
  EXPECT_EQ(ReadStamp(b), 0u);
  EXPECT_EQ(LastDosError, InvalidHandle);
  const std::size_t root = 19 * 512;
  const PackedStamp stored[] = {0x11112222, 0x33334444, 0x55556666};
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint32_t time = image[root + 32 * i + 22] | image[root + 32 * i + 23] << 8;
    std::uint32_t date = image[root + 32 * i + 24] | image[root + 32 * i + 25] << 8;
    EXPECT_EQ(date << 16 | time, stored[i]) << i;
  }
  ResetRun();
}

// A host drive whose Parent fails with the medium's read fault, and which keeps the bytes that
// WriteAttribute is handed.
class ParentFaultDrive final : public quillo::platform::Drive {
 public:
  explicit ParentFaultDrive(const std::string& root) : host_(quillo::platform::MakeHostDrive(root)) {}
  using DirId = quillo::platform::DirId;
  using EntryIndex = quillo::platform::EntryIndex;
  DosError Current(DirId& d) override { return host_->Current(d); }
  DosError Parent(DirId, DirId&, EntryIndex&) override { return ReadFault; }
  DosError Child(DirId d, EntryIndex i, DirId& c) override { return host_->Child(d, i, c); }
  DosError List(DirId d, const quillo::platform::Listing*& l) override { return host_->List(d, l); }
  DosError ReadEntry(DirId d, EntryIndex i, quillo::platform::EntryInfo& e) override { return host_->ReadEntry(d, i, e); }
  DosError WriteAttribute(DirId d, EntryIndex i, std::uint8_t a) override {
    written.push_back(a);
    return host_->WriteAttribute(d, i, a);
  }
  DosError WriteStamp(DirId d, EntryIndex i, PackedStamp s) override { return host_->WriteStamp(d, i, s); }
  std::vector<std::uint8_t> written;

 private:
  std::unique_ptr<quillo::platform::Drive> host_;
};

// The directory that "SUB\." names has its entry in its parent: a critical error of the medium
// on the way there is passed on as it came, not made "path not found".
TEST(FileServicesTest, AReadFaultReachingADirectorysOwnEntryIsPassedOn) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ResetRun();
  quillo::platform::InstallDrive('Q', std::make_unique<ParentFaultDrive>(dir.Path()));
  FileRecord file;
  BindFile(file, T("Q:\\SUB\\."));
  EXPECT_EQ(ReadAttributes(file), 0);
  EXPECT_EQ(LastDosError, ReadFault);
  BindFile(file, T("Q:\\SUB"));
  EXPECT_EQ(ReadAttributes(file), AttrDirectory);
  ResetRun();
}

// The directory and label bits are kept once, by the file services: a back end is handed the
// word with the entry's own directory bit, with or without a query just before.
TEST(FileServicesTest, ABackEndIsHandedTheWordWithTheEntrysDirectoryBit) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "file.txt");
  ResetRun();
  auto drive = std::make_unique<ParentFaultDrive>(dir.Path());
  ParentFaultDrive* seen = drive.get();
  quillo::platform::InstallDrive('Q', std::move(drive));
  FileRecord file;
  BindFile(file, T("Q:\\SUB"));
  WriteAttributes(file, AttrHidden);
  EXPECT_EQ(LastDosError, Success);
  EXPECT_EQ(ReadAttributes(file), AttrDirectory | AttrHidden);
  WriteAttributes(file, AttrReadOnly);
  BindFile(file, T("Q:\\FILE.TXT"));
  EXPECT_EQ(ReadAttributes(file), AttrArchive);
  WriteAttributes(file, AttrSystem);
  EXPECT_EQ(ReadAttributes(file), AttrSystem);
  EXPECT_EQ(seen->written, (std::vector<std::uint8_t>{0x12, 0x11, 0x04}));
  ResetRun();
}

}  // namespace

namespace {

// What the search entry's next call returns, and the attribute word of that name read back
// through the prefix the search was given.
std::string Next(SearchEntry& entry) {
  FindNextEntry(entry);
  if (LastDosError != Success) return "error " + std::to_string(LastDosError);
  FileRecord file;
  BindFile(file, T("A:\\" + ToString(entry.Name)));
  std::uint16_t attributes = ReadAttributes(file);
  return ToString(entry.Name) + " " + std::to_string(attributes);
}

TEST(FileServicesTest, SearchesAndCopiesOfTheirStateGoOnEachWhereItWas) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  std::vector<std::uint8_t> image = ImageWith(dir, {{"A       TXT", 0x20},
                                                    {"B       TXT", 0x21},
                                                    {"C       TXT", 0x22},
                                                    {"D       TXT", 0x24}});
  ResetRun();
  quillo::platform::InstallDiskDrive('A', image, image.size(), 0);
  SearchEntry all;
  FindFirstEntry(T("A:\\*.*"), SearchEveryEntry, all);
  ASSERT_EQ(LastDosError, Success);
  SearchEntry copy = all;  // resumes after A, whatever the first one does meanwhile
  EXPECT_EQ(Next(all), "B.TXT 33");
  SearchEntry some;
  FindFirstEntry(T("A:\\C*.*"), SearchEveryEntry, some);
  ASSERT_EQ(LastDosError, Success);
  EXPECT_EQ(ToString(some.Name), "C.TXT");
  EXPECT_EQ(Next(copy), "B.TXT 33");
  EXPECT_EQ(Next(all), "C.TXT 34");
  EXPECT_EQ(Next(some), "error 18");
  EXPECT_EQ(Next(copy), "C.TXT 34");
  EXPECT_EQ(Next(all), "D.TXT 36");
  EXPECT_EQ(Next(all), "error 18");
  EXPECT_EQ(Next(copy), "D.TXT 36");
  // A record bound once keeps its entry while other records are bound and searches go on.
  FileRecord kept;
  BindFile(kept, T("A:\\B.TXT"));
  EXPECT_EQ(ReadAttributes(kept), 0x21);
  EXPECT_EQ(Next(copy), "error 18");
  EXPECT_EQ(ReadAttributes(kept), 0x21);
  ResetRun();
}

}  // namespace

namespace {

// A record bound to a directory part and a name holds what one bound to the two joined holds,
// also where the two are longer than a record's name may be, or either is empty.
TEST(FileServicesTest, ABindingOfTwoPartsHoldsTheJoinedName) {
  struct Case {
    std::size_t Directory, Name;
  };
  for (Case c : {Case{3, 12}, Case{0, 5}, Case{8, 0}, Case{67, 12}, Case{68, 12}, Case{79, 1}, Case{80, 3},
                 Case{40, 39}, Case{40, 40}, Case{200, 200}, Case{255, 255}}) {
    std::string directory, name;
    for (std::size_t i = 0; i < c.Directory; ++i) directory += static_cast<char>('A' + i % 26);
    for (std::size_t i = 0; i < c.Name; ++i) name += static_cast<char>('a' + i % 26);
    FileRecord whole, parts;
    BindFile(whole, Join(T(directory), T(name)));
    BindJoined(parts, T(directory), T(name));
    std::string trace = std::to_string(c.Directory) + "+" + std::to_string(c.Name);
    EXPECT_EQ(parts.NameTooLong, whole.NameTooLong) << trace;
    EXPECT_EQ(parts.NameTooLong, c.Directory + c.Name > FileNameCapacity) << trace;
    EXPECT_EQ(ToString(parts.Name), ToString(whole.Name)) << trace;
    EXPECT_EQ(ToString(parts.Name), (directory + name).substr(0, FileNameCapacity)) << trace;
    EXPECT_FALSE(parts.IsOpen);
  }
}

}  // namespace
