// Resolution of the name the user typed, the report line, the attribute edit and the stamp
// rewrite, in process over real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "attr_edit.h"
#include "command_line.h"
#include "driver.h"
#include "stamp.h"
#include "drive.h"
#include "host_drive.h"
#include "test_hooks.h"
#include "support.h"
#include "path.h"

using namespace quillo::test;

namespace {

// Runs the name resolver, the report line and the attribute and stamp edits in the test process
// and compares their results with tables of cases. The code under test takes its orders from the
// global ChangeRequest and leaves its error in the global LastDosError, so a test fills in the
// request first, then prepares the edit, then applies it. Tests that need files map drive Q to a
// temporary directory through an environment variable, and one installs its own drive to make a
// read fail.
ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

class OnDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLO_DRIVE_Q", dir.Path().c_str(), 1);
    ResetRun();
  }
  // The environment outlives the fixture, so without this a later test in the same process would
  // still find Q mapped to this test's directory.
  void TearDown() override { unsetenv("QUILLO_DRIVE_Q"); }
  TempDir dir;
};

using ResolveFileSpecTest = OnDriveTest;

TEST_F(ResolveFileSpecTest, MaskAndPrefix) {
  WriteFile(dir / "file.txt");
  mkdir((dir / "dir.ext").c_str(), 0755);
  mkdir((dir / "work").c_str(), 0755);
  WriteFile(dir / "work/notes.txt");
  // Both outputs start with this text, so a row can tell an output left alone from one set to
  // empty: XY:*.* sets the mask but not the prefix, and Q:NOFILE.TXT touches neither.
  const std::string unchanged = "<unchanged>";
  struct Case {
    std::string FileSpec;
    bool Result;
    // The prefix is the mask up to its last backslash or colon. A directory or a bare drive gets
    // *.* added, as far as it fits: 253 letters and a backslash make 254 characters, so only the
    // first * goes in and the mask ends at 255.
    std::string Mask, Prefix;
  } cases[] = {
      {"*.*", true, "*.*", ""},
      {"Q:\\WORK\\*.TXT", true, "Q:\\WORK\\*.TXT", "Q:\\WORK\\"},
      {" \tq:\\work\\*.txt  ", true, "Q:\\WORK\\*.TXT", "Q:\\WORK\\"},
      {"Q:*.TXT", true, "Q:*.TXT", "Q:"},
      {"Q:\\NODIR\\*.TXT", true, "Q:\\NODIR\\*.TXT", "Q:\\NODIR\\"},
      {"XY:*.*", false, "XY:*.*", unchanged},
      {"Q:FILE.TXT", true, "Q:FILE.TXT", "Q:"},
      {"Q:NOFILE.TXT", false, unchanged, unchanged},
      {"Q:\\WORK\\NOTES.TXT", true, "Q:\\WORK\\NOTES.TXT", "Q:\\WORK\\"},
      {"Q:\\DIR.EXT", true, "Q:\\DIR.EXT\\*.*", "Q:\\DIR.EXT\\"},
      {"Q:\\WORK\\", true, "Q:\\WORK\\*.*", "Q:\\WORK\\"},
      {"Q:", true, "Q:*.*", "Q:"},
      {"   ", true, "*.*", ""},
      {"Q:" + std::string(75, 'A'), false, unchanged, unchanged},
      {std::string(200, 'A') + "\\", true, std::string(200, 'A') + "\\*.*", std::string(200, 'A') + "\\"},
      {std::string(253, 'A') + "\\", true, std::string(253, 'A') + "\\*", std::string(253, 'A') + "\\"},
  };
  for (const Case& c : cases) {
    ShortText mask = T(unchanged), prefix = T(unchanged);
    EXPECT_EQ(ResolveFileSpec(T(c.FileSpec), mask, prefix), c.Result) << c.FileSpec;
    EXPECT_EQ(ToString(mask), c.Mask) << c.FileSpec;
    EXPECT_EQ(ToString(prefix), c.Prefix) << c.FileSpec;
  }
}

TEST_F(ResolveFileSpecTest, LengthLimitAndTheQuery) {
  ShortText mask = T("before"), prefix = T("before");
  // 77 characters are refused without a query, and the outputs keep their values.
  std::string wild77 = "Q:\\" + std::string(68, 'N') + "\\*.TXT";
  // 3 + 68 + 6 characters; one N fewer below makes 76, so the two names stand on either side of
  // the limit.
  ASSERT_EQ(wild77.size(), 77u);
  // Cleared first, so that the error checked below can only come from this call.
  LastDosError = Success;
  EXPECT_FALSE(ResolveFileSpec(T(wild77), mask, prefix));
  EXPECT_EQ(ToString(mask), "before");
  // The refusal is a bad path, as the services would answer that name: the run says so.
  EXPECT_EQ(LastDosError, PathNotFound);
  // 76 are queried (3: a pattern) and pass.
  std::string wild76 = "Q:\\" + std::string(67, 'N') + "\\*.TXT";
  ASSERT_EQ(wild76.size(), 76u);
  // No directory of 67 N's was made: a pattern passes without its path being there.
  EXPECT_TRUE(ResolveFileSpec(T(wild76), mask, prefix));
  EXPECT_EQ(ToString(prefix), "Q:\\" + std::string(67, 'N') + "\\");
  // 76 characters that name a directory give an 80-character mask, which no search cuts.
  std::string host = dir.Path(), typed = "Q:\\";
  // Each pass adds 9 characters to the typed name, so 3 + 8 * 9 = 75, and the final D makes 76.
  // The directories are made one level at a time because mkdir creates no parents.
  for (int i = 0; i < 8; ++i) {
    host += "/directry";
    typed += "DIRECTRY\\";
    mkdir(host.c_str(), 0755);
  }
  mkdir((host + "/d").c_str(), 0755);
  typed += "D";
  ASSERT_EQ(typed.size(), 76u);
  EXPECT_TRUE(ResolveFileSpec(T(typed), mask, prefix));
  EXPECT_EQ(ToString(mask), typed + "\\*.*");
  EXPECT_EQ(ToString(prefix), typed + "\\");
  SearchEntry entry;
  // The directory is there, since the resolver has just added \*.* to it, so error 3 comes from
  // the 80-character mask being refused for its length and not from a missing path.
  FindFirstEntry(mask, 0x3F, entry);
  EXPECT_EQ(LastDosError, 3);
}

TEST(ShowAttributesTest, ReportTexts) {
  struct Case {
    // None is shown for a word of zero alone. A word whose bits have no text, such as 0x08, 0x10
    // or 0x40, gives a bare line end, and 0x30 shows only its Archive bit.
    std::uint16_t Word;
    std::string Line;
  } cases[] = {
      {0x00, "  None\r\n"},        {0x01, "  Read-Only\r\n"},
      {0x06, "  Hidden  System\r\n"}, {0x07, "  Read-Only  Hidden  System\r\n"},
      {0x20, "  Archive\r\n"},     {0x21, "  Read-Only  Archive\r\n"},
      {0x27, "  Read-Only  Hidden  System  Archive\r\n"},
      {0x08, "\r\n"},              {0x10, "\r\n"},
      {0x30, "  Archive\r\n"},     {0x40, "\r\n"},
  };
  for (const Case& c : cases) {
    std::string console;
    quillo::platform::CaptureConsole(&console);
    ShowAttributes(c.Word);
    // The capture writes into a string local to this pass, so it has to end before that string is
    // destroyed.
    quillo::platform::CaptureConsole(nullptr);
    EXPECT_EQ(console, c.Line) << c.Word;
  }
}

TEST(EditedAttributesTest, OperationsInOrder) {
  struct Case {
    AttrOp ReadOnly, Hidden, System, Archive;
    // Clearing also drops what lies above the low six bits: 0x61 without Read-Only is 0x20, not
    // 0x60, and 0x1F34 without System is 0x30. With four Keeps the word passes whole, so 0x40
    // stays 0x40.
    std::uint16_t In, Out;
  } cases[] = {
      {Keep, Keep, Keep, Set, 0x20, 0x20},   {Clear, Keep, Keep, Keep, 0x61, 0x20},
      {Clear, Keep, Keep, Keep, 0xA1, 0x20}, {Keep, Set, Keep, Keep, 0x21, 0x23},
      {Clear, Keep, Keep, Clear, 0x27, 0x06}, {Keep, Keep, Clear, Keep, 0x1F34, 0x30},
      {Set, Set, Set, Set, 0x00, 0x27},      {Keep, Keep, Keep, Keep, 0x40, 0x40},
      {Keep, Keep, Keep, Set, 0x10, 0x30},
  };
  for (const Case& c : cases) {
    ResetRun();
    ChangeRequest.ReadOnlyOp = c.ReadOnly;
    ChangeRequest.HiddenOp = c.Hidden;
    ChangeRequest.SystemOp = c.System;
    ChangeRequest.ArchiveOp = c.Archive;
    EXPECT_EQ(EditedAttributes(c.In), c.Out) << c.In;
  }
}

// The masks a run prepares give, for every combination of the four switches and every word,
// what the operations applied in order give.
TEST(EditedAttributesTest, PreparedMasksAreTheOperationsInOrder) {
  const AttrOp ops[] = {Keep, Set, Clear};
  for (AttrOp r : ops)
    for (AttrOp h : ops)
      for (AttrOp s : ops)
        for (AttrOp a : ops) {
          ResetRun();
          ChangeRequest.ReadOnlyOp = r;
          ChangeRequest.HiddenOp = h;
          ChangeRequest.SystemOp = s;
          ChangeRequest.ArchiveOp = a;
          // Has to follow the four assignments, since the masks are made from them; one
          // preparation then serves all 1024 words.
          PrepareAttributeEdit();
          for (std::uint32_t word = 0; word < 0x400; ++word) {
            // Multiplying by 0x41 adds the word to itself shifted up six places, so the low six
            // bits stay as they were: 0x21 becomes 0x861. Each pattern of those six bits thus
            // meets 16 different upper parts. From word 1009 on the product passes 16 bits and the
            // cast cuts it.
            auto w = static_cast<std::uint16_t>(word * 0x41);  // the six bits, and bits above them
            ASSERT_EQ(PreparedEdit(w), EditedAttributes(w)) << r << h << s << a << " " << w;
          }
        }
}

TEST(PackStampTest, PackingAndUnpacking) {
  StampFields fields{1990, 12, 25, 13, 45, 30};
  PackedStamp stamp = PackStamp(fields);
  // The date is the high word, with years counted from 1980: 1990 is stored as 10, and the word is
  // 0x1599.
  EXPECT_EQ(stamp >> 16, 10u << 9 | 12u << 5 | 25u);
  // Seconds are stored halved, 30 as 15, to fit five bits; an odd second is rounded down, so 59 is
  // stored as 29 and reads back as 58.
  EXPECT_EQ(stamp & 0xFFFF, 13u << 11 | 45u << 5 | 15u);
  StampFields back = UnpackStamp(stamp);
  EXPECT_EQ(back.Year, 1990);
  EXPECT_EQ(back.Hour, 13);
  EXPECT_EQ(back.Minute, 45);
  EXPECT_EQ(back.Second, 30);
  EXPECT_EQ(PackStamp({2000, 1, 1, 0, 0, 59}) & 31, 29u);
  EXPECT_EQ(PackStamp({2000, 1, 1, 0, 0, 1}) & 31, 0u);
  EXPECT_EQ(PackStamp({2098, 1, 1, 0, 0, 0}) >> 25, 118u);
  // Packing does not check the calendar: 31 February comes back as it went in.
  EXPECT_EQ(UnpackStamp(PackStamp({1990, 2, 31, 0, 0, 0})).Day, 31);
  // Any stamp comes back bit for bit, whatever its words hold.
  for (PackedStamp s : {0x00000000u, 0xFFFFFFFFu, 0x1234ABCDu, 0x0000001Fu, 0xFE00FFFFu})
    EXPECT_EQ(PackStamp(UnpackStamp(s)), s) << s;
}

using RewriteStampTest = OnDriveTest;

TEST_F(RewriteStampTest, ReplacesOnlyTheRequestedHalf) {
  // A fixed zone without summer time keeps the expected times the same on any machine; tzset makes
  // the C library take up the change.
  setenv("TZ", "UTC0", 1);
  tzset();
  WriteFile(dir / "file.txt");
  std::int64_t atime = LocalTime(2001, 2, 3, 4, 5, 6);
  struct Case {
    bool Date, Time;
    // The half that is not requested holds zeros, which would show in the result if the edit used
    // them.
    int Year, Month, Day, Hour, Minute, Second;
    std::int64_t Expected;
  } cases[] = {
      // The time half is kept, odd second and all, once floored by the two-second stamp.
      {true, false, 1990, 12, 25, 0, 0, 0, LocalTime(1990, 12, 25, 7, 8, 8)},
      {false, true, 0, 0, 0, 13, 45, 59, LocalTime(2005, 6, 7, 13, 45, 58)},
      {true, true, 2098, 12, 31, 23, 59, 59, LocalTime(2098, 12, 31, 23, 59, 58)},
      // Years before 1980 are stored as the earliest DOS date; the time follows the request.
      {true, false, 1901, 5, 5, 0, 0, 0, LocalTime(1980, 1, 1, 7, 8, 8)},
      {true, true, 1979, 12, 31, 10, 0, 1, LocalTime(1980, 1, 1, 10, 0, 0)},
  };
  for (const Case& c : cases) {
    // Each row rewrites the same file, so its times are put back first, with an odd second that
    // shows whether the kept half was rounded.
    SetTimes(dir / "file.txt", atime, LocalTime(2005, 6, 7, 7, 8, 9));
    ResetRun();
    ChangeRequest.DateGiven = c.Date;
    ChangeRequest.TimeGiven = c.Time;
    ChangeRequest.Year = static_cast<std::uint16_t>(c.Year);
    ChangeRequest.Month = static_cast<std::uint16_t>(c.Month);
    ChangeRequest.Day = static_cast<std::uint16_t>(c.Day);
    ChangeRequest.Hour = static_cast<std::uint16_t>(c.Hour);
    ChangeRequest.Minute = static_cast<std::uint16_t>(c.Minute);
    ChangeRequest.Second = static_cast<std::uint16_t>(c.Second);
    PrepareStampEdit();
    FileRecord file;
    BindFile(file, T("Q:FILE.TXT"));
    EXPECT_EQ(RewriteStamp(file), Success) << c.Year << " " << c.Hour;
    EXPECT_FALSE(file.IsOpen);
    EXPECT_EQ(MtimeOf(dir / "file.txt"), c.Expected) << c.Year << " " << c.Hour;
    // The access time differs from every modification time here, so a rewrite that disturbed it
    // would be noticed.
    EXPECT_EQ(AtimeOf(dir / "file.txt"), atime);
  }
  unsetenv("TZ");
  tzset();
}

// Requests a date without a time and prepares the edit at once, so a test calls it before
// RewriteStamp.
void AskForDate(std::uint16_t year, std::uint16_t month, std::uint16_t day) {
  ChangeRequest.DateGiven = true;
  ChangeRequest.Year = year;
  ChangeRequest.Month = month;
  ChangeRequest.Day = day;
  PrepareStampEdit();
}

TEST_F(RewriteStampTest, AFileThatCannotBeOpenedKeepsItsStamp) {
  WriteFile(dir / "ro.txt");
  chmod((dir / "ro.txt").c_str(), 0444);
  std::int64_t before = LocalTime(2005, 6, 7, 7, 8, 10);
  SetTimes(dir / "ro.txt", before, before);
  AskForDate(1990, 1, 1);
  FileRecord file;
  BindFile(file, T("Q:RO.TXT"));
  EXPECT_EQ(RewriteStamp(file), AccessDenied);
  EXPECT_EQ(LastDosError, 5);
  EXPECT_EQ(MtimeOf(dir / "ro.txt"), before);
}

// A host drive whose entries cannot be read once the attribute query has read them, as a
// damaged medium's might; it counts the stamp writes it is asked for.
class EntryFaultDrive final : public quillo::platform::Drive {
 public:
  explicit EntryFaultDrive(const std::string& root) : host_(quillo::platform::MakeHostDrive(root)) {}
  using DirId = quillo::platform::DirId;
  using EntryIndex = quillo::platform::EntryIndex;
  DosError Current(DirId& d) override { return host_->Current(d); }
  DosError Parent(DirId d, DirId& p, EntryIndex& i) override { return host_->Parent(d, p, i); }
  DosError Child(DirId d, EntryIndex i, DirId& c) override { return host_->Child(d, i, c); }
  DosError List(DirId d, const quillo::platform::Listing*& l) override { return host_->List(d, l); }
  DosError ReadEntry(DirId d, EntryIndex i, quillo::platform::EntryInfo& e) override {
    // The count covers the whole drive, not one entry: the first read of any entry succeeds and
    // all later ones fail.
    return ++reads > 1 ? ReadFault : host_->ReadEntry(d, i, e);
  }
  DosError WriteAttribute(DirId d, EntryIndex i, std::uint8_t a) override { return host_->WriteAttribute(d, i, a); }
  DosError WriteStamp(DirId d, EntryIndex i, PackedStamp s) override {
    ++stampWrites;
    return host_->WriteStamp(d, i, s);
  }
  int reads = 0, stampWrites = 0;

 private:
  std::unique_ptr<quillo::platform::Drive> host_;
};

TEST_F(RewriteStampTest, AnEntryThatCannotBeReadGetsNoStamp) {
  WriteFile(dir / "file.txt");
  std::int64_t before = LocalTime(2005, 6, 7, 7, 8, 10);
  SetTimes(dir / "file.txt", before, before);
  auto drive = std::make_unique<EntryFaultDrive>(dir.Path());
  // Taken before the move empties drive. The installed drive owns the object, so this pointer is
  // good only while it stays installed.
  EntryFaultDrive* fault = drive.get();
  quillo::platform::InstallDrive('F', std::move(drive));
  AskForDate(1990, 1, 1);
  FileRecord file;
  BindFile(file, T("F:FILE.TXT"));
  // Uses up the one read that succeeds, so the read inside RewriteStamp is the one that fails.
  EXPECT_EQ(ReadAttributes(file), 0x20);
  EXPECT_EQ(RewriteStamp(file), ReadFault);
  EXPECT_EQ(LastDosError, ReadFault);
  // The failed read has to end the rewrite before any write is tried, since the counter goes up
  // even for a write that fails.
  EXPECT_EQ(fault->stampWrites, 0);
  EXPECT_FALSE(file.IsOpen);
  EXPECT_EQ(MtimeOf(dir / "file.txt"), before);
  ResetRun();
}

}  // namespace
