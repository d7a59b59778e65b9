// exFAT volumes as drives: images made by mkfs.exfat and filled through exfat-fuse over a loop
// device, changed by the program as a user runs it (and through the drive interface where that
// shows more), then checked by fsck.exfat, by the stamps the FUSE mount shows and by the bytes
// of the entry sets, which is where exFAT keeps the attributes that no mount shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos_rules.h"
#include "drive_table.h"
#include "exfat_layout.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::platform;
using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

// The card's root and SUB as a search shows them: the label first, upper case as on FAT,
// though mkfs.exfat stored "MyCard" (a label has no attributes a query by name finds, as on
// FAT), then the sets in the order
// exfat-fuse wrote them, each under its alias, made as the host drive makes them: names that
// share a stem are numbered oldest first ("my long other.txt" was made first, and is ~1 though
// "my long name..." comes first in byte order); "ünïcode.txt" is an 8.3 name in code page 437,
// ÜNICODE.TXT (ï has no capital there: DOS makes it I), drawn in UTF-8.
const std::string RootListing =
    "MYCARD  None\r\n"
    "MYLONG~1.TXT  Archive\r\n"
    "NOTES.TXT  Archive\r\n"
    "MYLONG~2.TXT  Archive\r\n"
    "README  Archive\r\n"
    "SUB\r\n"
    "\xC3\x9CNICODE.TXT  Archive\r\n";
const std::string SubListing = ".\r\n..\r\nINNER.TXT  Archive\r\n";

const char* const LongName = "my long name with many characters.txt";  // three File Name entries

RunResult RunOn(const std::string& drive, const std::vector<std::string>& arguments, const std::string& tz = "UTC0") {
  RunOptions options;
  options.Env["QUILLO_DRIVE_X"] = drive;
  options.Env["TZ"] = tz;
  return RunQuillo(arguments, options);
}

std::int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The modification time that exfat-fuse, its daemon in the zone tz, shows for a path in the
// volume, or -1.
std::int64_t FuseMtime(const std::string& image, const std::string& path, std::uint64_t offset = 0,
                       std::uint64_t size = 0, const std::string& tz = "UTC") {
  TempDir out;
  std::string file = out / "mtime";
  if (InExfatImage(image, "stat -c %Y '" + path + "' > '" + file + "'", true, offset, size, tz) != 0) return -1;
  std::string text = ReadBinary(file);
  return text.empty() ? -1 : std::stoll(text);
}

// Puts a set's checksum right after a test has changed its bytes.
void Rechecksum(std::string& image, std::size_t at) {
  std::uint16_t sum = ExfatSetChecksum(ExfatSet(image, at));
  image[at + 2] = static_cast<char>(sum & 0xFF);
  image[at + 3] = static_cast<char>(sum >> 8);
}

// The offsets at which two images differ.
std::vector<std::size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

class ExfatDriveTest : public ::testing::Test {
 protected:
  // The card is made once, by mkfs.exfat and exfat-fuse; each test changes a copy.
  static void SetUpTestSuite() {
    if (!MissingTools({"mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "losetup"}).empty()) return;
    made_ = new TempDir;
    std::string card = *made_ / "card.img";
    MakeExfatImage(card, 16 << 20, "MyCard");
    const std::string fill =
        "printf o > 'my long other.txt' && printf 'meeting at ten\\n' > notes.txt && printf x > '" + std::string(LongName) +
        "' && printf 'read me\\n' > README && mkdir sub && : > sub/inner.txt && printf u > '\xC3\xBCn\xC3\xAF" "code.txt' && "
        "touch -d '2024-03-01 09:30:10' *.txt README sub/inner.txt";
    filled_ = InExfatImage(card, fill) == 0;
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_TOOLS("mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "losetup");
    ASSERT_TRUE(filled_) << "the card could not be filled through exfat-fuse";
    card = dir / "card.img";
    ASSERT_EQ(ExitStatus("cp '" + *made_ / "card.img" + "' '" + card + "'"), 0);
  }

  void TearDown() override {
    ResetDrives();
    unsetenv("QUILLO_DRIVE_X");
  }

  // fsck.exfat -n finds nothing wrong.
  static void ExpectClean(const std::string& image, std::uint64_t offset = 0, std::uint64_t size = 0) {
    int status = 0;
    std::string output = FsckExfat(image, &status, offset, size);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("clean"), std::string::npos) << output;
  }

  // The device is the drive: a run of the switches on NOTES.TXT through it shows the file,
  // and once the device is detached the card holds the attribute byte asked for and is clean.
  void ExpectTheDriveTakesTheChange(const std::string& device, std::vector<std::string> switches,
                                    std::uint8_t attribute) {
    switches.push_back("X:\\NOTES.TXT");
    RunResult run = RunOn(device, switches);
    EXPECT_TRUE(DetachLoop(device));
    EXPECT_EQ(run.Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
    std::string image = ReadBinary(card);
    EXPECT_EQ(static_cast<std::uint8_t>(image[ExfatSetAt(image, "notes.txt") + 4]), attribute);
    ExpectClean(card);
  }

  static TempDir* made_;
  static bool filled_;
  TempDir dir;
  std::string card;
};

TempDir* ExfatDriveTest::made_ = nullptr;
bool ExfatDriveTest::filled_ = false;

TEST_F(ExfatDriveTest, ListsAsDosWouldWithAliasesAndDotEntries) {
  RunResult root = RunOn(card, {"X:\\*.*"});
  EXPECT_EQ(root.Status, 0);
  EXPECT_EQ(root.Err, Banner + RootListing + "7 files read\r\n");
  EXPECT_EQ(RunOn(card, {"X:\\SUB\\*.*"}).Err, Banner + SubListing + "3 files read\r\n");
  // A name reaches its entry by its alias, and "." and ".." as DOS resolves them.
  EXPECT_EQ(RunOn(card, {"X:\\MYLONG~1.TXT"}).Err, Banner + "MYLONG~1.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(RunOn(card, {"X:\\SUB\\..\\NOTES.TXT"}).Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(RunOn(card, {"X:\\SUB\\*.TXT"}).Err, Banner + "INNER.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(RunOn(card, {"X:\\NONE\\*.*"}).Err, Banner + "0 files read\r\n");
  // The label matches a name as any name does, whatever case it is typed in.
  for (const char* pattern : {"X:MY*.", "X:my*.", "X:MYC?RD."})
    EXPECT_EQ(RunOn(card, {pattern}).Err, Banner + "MYCARD  None\r\n1 files read\r\n") << pattern;

  // Made in 2001 (its creation stamp, with the set's checksum made anew), the long name is
  // the older of the two, and its alias ~1, wherever it stands.
  std::string image = ReadBinary(card);
  std::size_t at = ExfatSetAt(image, LongName);
  image[at + 8 + 3] = static_cast<char>((2001 - 1980) << 1);
  Rechecksum(image, at);
  WriteFile(card, image);
  std::string older = RootListing;
  older.replace(older.find("MYLONG~1"), 8, "MYLONG~X").replace(older.find("MYLONG~2"), 8, "MYLONG~1");
  older.replace(older.find("MYLONG~X"), 8, "MYLONG~2");
  EXPECT_EQ(RunOn(card, {"X:\\*.*"}).Err, Banner + older + "7 files read\r\n");
}

// Each edit changes the attribute word or the stamp of the one File entry and its checksum,
// nothing else of the image; fsck.exfat finds the volume clean after each, and exfat-fuse
// shows the stamp.
TEST_F(ExfatDriveTest, EditsChangeOnlyTheFileEntryAndItsChecksum) {
  struct Case {
    std::vector<std::string> Arguments;
    const char* Name;
    std::uint16_t Attributes;
    std::int64_t Mtime;  // 0: the stamp stays
  } cases[] = {
      {{"H+", "X:\\NOTES.TXT"}, "notes.txt", 0x22, 0},
      {{"S+", "X:\\NOTES.TXT"}, "notes.txt", 0x26, 0},
      {{"A-", "X:\\NOTES.TXT"}, "notes.txt", 0x06, 0},
      {{"R+", "X:\\NOTES.TXT"}, "notes.txt", 0x07, 0},
      {{"R-", "12/25/90", "13:45:30", "X:\\NOTES.TXT"}, "notes.txt", 0x06, Utc(1990, 12, 25, 13, 45, 30)},
      {{"H+", "A-", "07/04/2021", "08:00:01", "X:\\MYLONG~2.TXT"}, LongName, 0x02, Utc(2021, 7, 4, 8, 0, 0)},
      {{"S+", "X:\\S*.*"}, "sub", 0x10, 0},  // DOS stores no word for a directory
  };
  for (const Case& c : cases) {
    std::string before = ReadBinary(card);
    std::size_t at = ExfatSetAt(before, c.Name);
    ASSERT_NE(at, std::string::npos) << c.Name;
    RunResult run = RunOn(card, c.Arguments);
    EXPECT_EQ(run.Status, 0);
    std::string after = ReadBinary(card);
    for (std::size_t offset : Differences(before, after)) {
      std::size_t field = offset - at;
      bool allowed = offset >= at && (field == 2 || field == 3 || field == 4 || (field >= 12 && field < 16) || field == 21);
      EXPECT_TRUE(allowed) << c.Arguments[0] << ": byte " << offset << " changed, " << field << " into the set";
    }
    std::string set = ExfatSet(after, at);
    EXPECT_EQ(Le(set, exfat::FileAttributes, 2), c.Attributes) << c.Arguments[0];
    EXPECT_EQ(Le(set, exfat::SetChecksumField, 2), ExfatSetChecksum(set));
    ExpectClean(card);
    if (c.Mtime != 0) {
      EXPECT_EQ(set[21], 0) << "no 10 ms increment";
      EXPECT_EQ(static_cast<unsigned char>(set[23]), 0x80) << "the UTC offset, valid, is TZ's";
      EXPECT_EQ(FuseMtime(card, c.Name), c.Mtime) << c.Arguments[0];
    }
  }
}

// Where the set marks its UTC offset valid, a new stamp carries TZ's offset at that local time;
// where it does not, the byte stays as it was. The 10 ms increment always goes.
TEST_F(ExfatDriveTest, StampsCarryTheOffsetOfTzWhereItIsMarkedValid) {
  const std::string berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  EXPECT_EQ(RunOn(card, {"12/25/90", "13:45:30", "X:\\NOTES.TXT"}, berlin).Status, 0);
  std::string image = ReadBinary(card);
  std::size_t notes = ExfatSetAt(image, "notes.txt");
  EXPECT_EQ(static_cast<unsigned char>(image[notes + 23]), 0x84);  // valid, +4 quarter hours
  EXPECT_EQ(FuseMtime(card, "notes.txt"), Utc(1990, 12, 25, 12, 45, 30));
  EXPECT_EQ(RunOn(card, {"07/01/91", "13:45:30", "X:\\NOTES.TXT"}, berlin).Status, 0);
  EXPECT_EQ(static_cast<unsigned char>(ReadBinary(card)[notes + 23]), 0x88);  // summer time
  EXPECT_EQ(FuseMtime(card, "notes.txt"), Utc(1991, 7, 1, 11, 45, 30));
  ExpectClean(card);

  // README's offset marked not valid, and a 10 ms increment of 1.5 seconds.
  image = ReadBinary(card);
  std::size_t readme = ExfatSetAt(image, "README");
  image[readme + 23] = 0;
  image[readme + 21] = static_cast<char>(150);
  Rechecksum(image, readme);
  WriteFile(card, image);
  EXPECT_EQ(RunOn(card, {"12/25/90", "13:45:30", "X:\\README."}, berlin).Status, 0);
  std::string set = ExfatSet(ReadBinary(card), readme);
  EXPECT_EQ(set[23], 0);
  EXPECT_EQ(set[21], 0);
  EXPECT_EQ(Le(set, 12, 4), (10u << 25 | 12u << 21 | 25u << 16 | 13u << 11 | 45u << 5 | 15u));
  ExpectClean(card);
}

// Where TZ's offset at the new local time is none that the field holds (more than 15:45 east,
// or not whole quarter hours), the offset is marked not valid and the stamp is the local time
// asked: exfat-fuse in the run's zone, which reads such a stamp as its own local time, shows
// the moment the run meant. The offsets the field holds at its two ends are stored.
TEST_F(ExfatDriveTest, AnOffsetTheFieldCannotHoldIsMarkedNotValid) {
  struct Case {
    const char* Tz;
    std::uint8_t Offset;
    std::int64_t Mtime;
  } cases[] = {
      {"XXX-16", 0x00, Utc(2010, 7, 3, 20, 0, 0)},
      {"XXX+16:15", 0x00, Utc(2010, 7, 5, 4, 15, 0)},
      {"XXX-5:07", 0x00, Utc(2010, 7, 4, 6, 53, 0)},
      {"XXX-15:45", 0x80 | 63, Utc(2010, 7, 3, 20, 15, 0)},
      {"XXX+16", 0x80 | 0x40, Utc(2010, 7, 5, 4, 0, 0)},  // -64 quarter hours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tz);
    ASSERT_EQ(ExitStatus("cp '" + *made_ / "card.img" + "' '" + card + "'"), 0);
    std::size_t notes = ExfatSetAt(ReadBinary(card), "notes.txt");
    ASSERT_EQ(static_cast<unsigned char>(ReadBinary(card)[notes + 23]), 0x80) << "exfat-fuse marked it valid";
    RunResult run = RunOn(card, {"A-", "7/4/2010", "12:00:00", "X:\\NOTES.TXT"}, c.Tz);
    EXPECT_EQ(run.Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
    std::string set = ExfatSet(ReadBinary(card), notes);
    EXPECT_EQ(static_cast<unsigned char>(set[23]), c.Offset);
    EXPECT_EQ(Le(set, 12, 4), (30u << 25 | 7u << 21 | 4u << 16 | 12u << 11));
    EXPECT_EQ(FuseMtime(card, "notes.txt", 0, 0, c.Tz), c.Mtime);
    ExpectClean(card);
  }
}

// A set whose checksum fails is damaged: it is not listed, and nothing is written to it, also
// when every other entry is changed; the rest of the directory is read as before.
TEST_F(ExfatDriveTest, ASetWithAWrongChecksumIsNotListedAndNeverWritten) {
  std::string image = ReadBinary(card);
  std::size_t readme = ExfatSetAt(image, "README");
  image[readme + 2] = static_cast<char>(image[readme + 2] ^ 0x5A);
  WriteFile(card, image);
  std::string damaged = ExfatSet(image, readme);
  int status = 0;
  FsckExfat(card, &status);
  EXPECT_NE(status, 0) << "fsck.exfat sees the damage too";

  std::string listing = RootListing;
  listing.erase(listing.find("README  Archive\r\n"), 17);
  EXPECT_EQ(RunOn(card, {"X:\\*.*"}).Err, Banner + listing + "6 files read\r\n");
  EXPECT_EQ(RunOn(card, {"X:\\README."}).Err, Banner + "0 files read\r\n");
  EXPECT_EQ(RunOn(card, {"A-", "12/25/90", "X:\\*.*"}).Status, 0);
  std::string after = ReadBinary(card);
  EXPECT_EQ(ExfatSet(after, readme), damaged);
  std::string notes = ExfatSet(after, ExfatSetAt(after, "notes.txt"));
  EXPECT_EQ(notes[4], 0) << "the others are changed";
}

// Names are compared through the volume's up-case table: one that makes "é" an "E" (its
// checksum made anew) gives "café.txt" the 8.3 name CAFE.TXT; a table whose checksum fails is
// not believed: ASCII alone is upper-cased through it, and "é" is upper-cased as on a host
// tree, in code page 437, to É.
TEST_F(ExfatDriveTest, NamesGoThroughTheUpcaseTable) {
  ASSERT_EQ(InExfatImage(card, "printf c > 'caf\xC3\xA9.txt'"), 0);
  std::string image = ReadBinary(card);
  std::uint64_t sector = std::uint64_t{1} << static_cast<unsigned char>(image[108]);
  std::uint64_t clusterBytes = sector << static_cast<unsigned char>(image[109]);
  std::uint64_t heap = Le(image, 88, 4) * sector;
  std::uint64_t root = heap + (Le(image, 96, 4) - 2) * clusterBytes;
  std::size_t entry = root;
  while (static_cast<unsigned char>(image[entry]) != 0x82) entry += 32;
  std::uint64_t table = heap + (Le(image, entry + 20, 4) - 2) * clusterBytes;
  std::uint32_t length = Le(image, entry + 24, 4);
  // The unit of the compressed table that holds the upper case of a character.
  auto unitOf = [&](std::uint32_t character) -> std::size_t {
    for (std::uint32_t i = 0, at = 0; i < length; i += 2) {
      std::uint32_t v = Le(image, table + i, 2);
      if (v == 0xFFFF) {
        at += Le(image, table + i + 2, 2);
        i += 2;
        continue;
      }
      if (at++ == character) return table + i;
    }
    return 0;
  };
  std::size_t unit = unitOf(0xE9);
  ASSERT_NE(unit, 0u) << "E9h has its own unit in the table";
  image[unit] = 'E';
  image[unit + 1] = 0;
  PutLe(image, entry + 4, exfat::TableChecksum(image, table, length), 4);
  WriteFile(card, image);
  EXPECT_NE(RunOn(card, {"X:\\CAF*.*"}).Err.find("\r\nCAFE.TXT  Archive\r\n"), std::string::npos);
  // A table may make an ASCII character another: one that makes "n" an "M" names notes.txt
  // MOTES.TXT.
  std::size_t n = unitOf('n');
  ASSERT_NE(n, 0u) << "n has its own unit in the table";
  image[n] = 'M';
  PutLe(image, entry + 4, exfat::TableChecksum(image, table, length), 4);
  WriteFile(card, image);
  EXPECT_NE(RunOn(card, {"X:\\*.TXT"}).Err.find("\r\nMOTES.TXT  Archive\r\n"), std::string::npos);
  image[n] = 'N';
  PutLe(image, entry + 4, exfat::TableChecksum(image, table, length), 4);
  image[entry + 4] = static_cast<char>(image[entry + 4] ^ 1);
  WriteFile(card, image);
  EXPECT_NE(RunOn(card, {"X:\\CAF*.*"}).Err.find("\r\nCAF\xC3\x89.TXT  Archive\r\n"), std::string::npos);
}

// One rule for names outside ASCII on a card and on a host tree: the same names give the same
// DOS names, a character with a code page 437 glyph as that glyph, any other (one outside the
// Basic Multilingual Plane, a surrogate pair on the card, among them) as one "_".
TEST_F(ExfatDriveTest, NamesOutsideAsciiAreNamedAsOnAHostTree) {
  const std::vector<std::string> names = {"caf\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                                          "\xF0\x9F\x98\x80 smile.txt", "r\xC3\xA9sum\xC3\xA9 long.doc",
                                          "\xCE\xB1\xCE\xB2.txt",
                                          // a surrogate pair across two File Name entries
                                          "abcdefghijklm.\xF0\x9F\x98\x80x"};
  std::string fill = "mkdir intl";
  TempDir host;
  for (const std::string& n : names) {
    fill += " && printf n > 'intl/" + n + "'";
    WriteFile(host / n, "n");
  }
  ASSERT_EQ(InExfatImage(card, fill), 0);
  RunResult onCard = RunOn(card, {"X:\\INTL\\*.*"});
  RunOptions onHost;
  onHost.Env["QUILLO_DRIVE_H"] = host.Path();
  RunResult onTree = RunQuillo({"H:\\*.*"}, onHost);
  auto shown = [](const std::string& out) {
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find("  Archive") != std::string::npos) lines.insert(line);
    return lines;
  };
  const std::set<std::string> expected = {"CAF\xC3\x89.TXT  Archive\r", "__~1.TXT  Archive\r", "_SMILE~1.TXT  Archive\r",
                                          "R\xC3\x89SUM\xC3\x89~1.DOC  Archive\r", "\xCE\xB1_~1.TXT  Archive\r",
                                          "ABCDEF~1._X  Archive\r"};
  EXPECT_EQ(shown(onCard.Err), expected) << onCard.Err;
  EXPECT_EQ(shown(onTree.Err), expected) << onTree.Err;
  // Typed in UTF-8, as the screen shows it.
  EXPECT_EQ(RunOn(card, {"X:\\INTL\\CAF\xC3\x89.TXT"}).Err, Banner + "CAF\xC3\x89.TXT  Archive\r\n1 files read\r\n");
  // The aliases these names had when each character outside ASCII was one "_" reach them still,
  // shown under their names of today; __~1.TXT, which "日本.txt" had and has, is not αβ's.
  struct {
    const char* Typed;
    std::string Shown;
  } formers[] = {
      {"X:\\INTL\\CAF_~1.TXT", "CAF\xC3\x89.TXT  Archive"},
      {"X:\\INTL\\__~2.TXT", "\xCE\xB1_~1.TXT  Archive"},
      {"X:\\INTL\\__~1.TXT", "__~1.TXT  Archive"},
  };
  for (const auto& f : formers) EXPECT_EQ(RunOn(card, {f.Typed}).Err, Banner + f.Shown + "\r\n1 files read\r\n") << f.Typed;
  EXPECT_EQ(RunOn(card, {"R+", "X:\\INTL\\R_SUM_~1.DOC"}).Status, 0);
  EXPECT_EQ(RunOn(card, {"X:\\INTL\\R*.DOC"}).Err, Banner + "R\xC3\x89SUM\xC3\x89~1.DOC  Read-Only  Archive\r\n1 files read\r\n");
  ExpectClean(card);
}

// A damaged directory whose Stream Extension names the root's first cluster is the root itself,
// not a second listing of the root's entries that could be written apart from the first.
TEST_F(ExfatDriveTest, ADirectoryThatNamesTheRootsClustersIsTheRoot) {
  std::string image = ReadBinary(card);
  std::size_t sub = ExfatSetAt(image, "sub");
  for (int i = 0; i < 4; ++i) image[sub + 32 + 20 + i] = image[96 + i];  // FirstCluster := the root's
  Rechecksum(image, sub);
  WriteFile(card, image);
  EXPECT_EQ(RunOn(card, {"X:\\SUB\\*.*"}).Err, Banner + RootListing + "7 files read\r\n");
  EXPECT_EQ(RunOn(card, {"X:\\SUB\\SUB\\NOTES.TXT"}).Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
}

// A volume of 4096-byte sectors (mkfs.exfat over a loop device of that sector size): the
// checksums of its boot region and its sets, and its writes, go by its own sectors. Its label
// of 9 characters is shown as DOS shows a FAT label's 11 bytes.
TEST_F(ExfatDriveTest, AVolumeOf4096ByteSectors) {
  std::string big = dir / "big.img";
  MakeExfatImage(big, 16 << 20, "BIGSECTOR", 4096);
  ASSERT_EQ(static_cast<unsigned char>(ReadBinary(big)[108]), 12) << "mkfs.exfat made 4096-byte sectors";
  ASSERT_EQ(InExfatImage(big, "printf a > 'first long name.txt' && mkdir dir && : > dir/inner.txt"), 0);
  RunResult run = RunOn(big, {"H+", "12/25/90", "13:45:30", "X:\\*.*"});
  EXPECT_EQ(run.Err, Banner + "BIGSECTO.R  None\r\nFIRSTL~1.TXT  Archive\r\nDIR\r\n3 files read\r\n");
  EXPECT_EQ(RunOn(big, {"S+", "X:\\DIR\\INNER.TXT"}).Status, 0);
  std::string image = ReadBinary(big);
  EXPECT_EQ(image[ExfatSetAt(image, "first long name.txt") + 4], 0x22);
  EXPECT_EQ(image[ExfatSetAt(image, "dir") + 4], 0x10);
  EXPECT_EQ(image[ExfatSetAt(image, "inner.txt") + 4], 0x24);
  ExpectClean(big);
  EXPECT_EQ(FuseMtime(big, "first long name.txt"), Utc(1990, 12, 25, 13, 45, 30));
}

// 65,536 files in one directory, each under an alias of one stem (written directly, as
// bench/make_exfat_image does: exfat-fuse needs minutes for that many): every one is listed and
// changed, and fsck.exfat finds the volume clean.
TEST_F(ExfatDriveTest, ADirectoryOf65536Files) {
  std::string many = dir / "many.img";
  ASSERT_EQ(ExitStatus(std::string(MAKE_EXFAT_IMAGE) + " '" + many + "' 65536 clear long"), 0);
  RunResult run = RunOn(many, {"A+", "X:\\MANY\\*.*"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err.substr(0, Banner.size() + 47), Banner + ".\r\n..\r\nFILENU~1.TXT  None\r\nFILENU~2.TXT  None\r\n");
  EXPECT_NE(run.Err.find("\r\nFI~65536.TXT  None\r\n65538 files read\r\n"), std::string::npos);
  std::string image = ReadBinary(many);
  for (const char* name : {"file number 0000001.txt", "file number 0065536.txt"}) {
    std::size_t at = ExfatSetAt(image, name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(image[at + 4], 0x20) << name;
  }
  ExpectClean(many);
}

// The name bench/make_exfat_image gives the nth file of MANY (from 1).
std::string ManyName(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "F%07d.TXT", n);
  return name;
}

// Where the sets of MANY's files 1 to count lie in the image, in that order; each must be there.
void FindManySets(const std::string& image, int count, std::vector<std::size_t>& sets) {
  for (int n = 1; n <= count; ++n) {
    sets.push_back(ExfatSetAt(image, ManyName(n)));
    ASSERT_NE(sets.back(), std::string::npos) << ManyName(n);
  }
}

// Sets are checked in groups as a directory is read: a damaged byte anywhere in a set (its
// checksum, its File Name entry, its Stream Extension) keeps that set alone out of the listing,
// in a full group or among the few left over, and out of every change.
TEST_F(ExfatDriveTest, DamagedSetsAmongManyAreLeftOutAlone) {
  std::string many = dir / "many.img";
  ASSERT_EQ(ExitStatus(std::string(MAKE_EXFAT_IMAGE) + " '" + many + "' 37 clear"), 0);
  std::string image = ReadBinary(many);
  std::vector<std::size_t> sets;
  ASSERT_NO_FATAL_FAILURE(FindManySets(image, 37, sets));
  const std::set<int> damaged = {3, 12, 35};  // in the first group, the second, and the few left
  const std::size_t byteOf[] = {2, 64 + 2, 32 + 4};  // the checksum, a name's character, the name hash
  std::size_t k = 0;
  for (int n : damaged) {
    std::size_t at = sets[n - 1] + byteOf[k++];
    image[at] = static_cast<char>(image[at] ^ 0x01);
  }
  WriteFile(many, image);
  RunResult run = RunOn(many, {"A+", "X:\\MANY\\*.*"});
  EXPECT_EQ(run.Status, 0);
  std::string expected = Banner + ".\r\n..\r\n";
  for (int n = 1; n <= 37; ++n)
    if (!damaged.count(n)) expected += ManyName(n) + "  None\r\n";
  EXPECT_EQ(run.Err, expected + "36 files read\r\n");
  // Only the attribute and the checksum of each sound set changed.
  std::string after = ReadBinary(many);
  std::set<std::size_t> allowed;
  for (int n = 1; n <= 37; ++n) {
    if (damaged.count(n)) continue;
    EXPECT_EQ(after[sets[n - 1] + 4], 0x20) << n;
    for (std::size_t b : {2, 3, 4}) allowed.insert(sets[n - 1] + b);
  }
  for (std::size_t at : Differences(image, after)) EXPECT_TRUE(allowed.count(at)) << "changed at " << at;
}

// A run over many files whose attributes differ: each set ends with the bits the run asked
// for, its other bits kept, and a checksum fsck.exfat accepts.
TEST_F(ExfatDriveTest, ARunOverFilesOfMixedAttributes) {
  std::string many = dir / "many.img";
  ASSERT_EQ(ExitStatus(std::string(MAKE_EXFAT_IMAGE) + " '" + many + "' 45 clear"), 0);
  std::string image = ReadBinary(many);
  std::vector<std::size_t> sets;
  ASSERT_NO_FATAL_FAILURE(FindManySets(image, 45, sets));
  auto before = [](int n) {  // archive on every third, hidden on every fifth, read-only on every seventh
    return static_cast<char>((n % 3 == 0 ? 0x20 : 0) | (n % 5 == 0 ? 0x02 : 0) | (n % 7 == 0 ? 0x01 : 0));
  };
  for (int n = 1; n <= 45; ++n) {
    image[sets[n - 1] + 4] = before(n);
    Rechecksum(image, sets[n - 1]);
  }
  WriteFile(many, image);
  ExpectClean(many);
  for (const std::vector<std::string>& run : {std::vector<std::string>{"R+", "A-", "X:\\MANY\\*.*"},
                                              std::vector<std::string>{"H-", "X:\\MANY\\F000000?.*"}}) {
    EXPECT_EQ(RunOn(many, run).Status, 0) << run[0];
  }
  std::string after = ReadBinary(many);
  for (int n = 1; n <= 45; ++n) {
    char hidden = n >= 10 && n % 5 == 0 ? 0x02 : 0;  // F000000?.* names the first nine alone
    EXPECT_EQ(after[sets[n - 1] + 4], static_cast<char>(0x01 | hidden)) << n;
  }
  ExpectClean(many);
}

// mkfs.exfat without a label writes a label entry of no characters, which is no label: the
// root of such a card holds nothing a search finds, as a FAT root without a label entry.
TEST_F(ExfatDriveTest, ALabelOfNoCharactersIsNoLabel) {
  std::string blank = dir / "blank.img";
  ASSERT_EQ(ExitStatus("truncate -s 16M '" + blank + "' && mkfs.exfat '" + blank + "' >/dev/null"), 0);
  EXPECT_EQ(RunOn(blank, {"X:\\*.*"}).Err, Banner + "0 files read\r\n");
  EXPECT_EQ(RunOn(blank, {"H+", "X:\\*.*"}).Err, Banner + "0 files read\r\n");
  ExpectClean(blank);
}

// A block device (a loop device over the card) is a drive like the image it serves.
TEST_F(ExfatDriveTest, ABlockDevice) {
  std::string device = AttachLoop(card);
  ASSERT_FALSE(device.empty());
  ExpectTheDriveTakesTheChange(device, {"H+"}, 0x22);
}

// The card mounted through exfat-fuse on one loop device, and a second loop device over the
// same image: the second is not ready, and nothing reaches the image under the live mount,
// which still shows the file writable; the mount's own write then goes through as it would.
// Once the mount and the first device are gone, the second is the drive.
TEST_F(ExfatDriveTest, ASecondLoopDeviceUnderAMountIsNotReady) {
  std::string mounted = AttachLoop(card);
  ASSERT_FALSE(mounted.empty());
  std::string point = dir / "mnt";
  ASSERT_EQ(ExitStatus("mkdir '" + point + "' && TZ=UTC mount.exfat-fuse '" + mounted + "' '" + point + "'"), 0);
  std::string second = AttachLoop(card);
  EXPECT_FALSE(second.empty());
  std::string before = ReadBinary(card);
  RunResult run = RunOn(second, {"H+", "R+", "12/25/90", "X:\\NOTES.TXT"});
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.Err, Banner + "0 files read\r\n");
  EXPECT_TRUE(ReadBinary(card) == before) << "the image changed under the mount";
  EXPECT_EQ(Shell("stat -c %a '" + point + "/notes.txt'"), "777\n");
  EXPECT_EQ(ExitStatus("printf 'and at eleven\\n' >> '" + point + "/notes.txt'"), 0);
  EXPECT_EQ(ExitStatus("umount '" + point + "'"), 0);
  EXPECT_TRUE(DetachLoop(mounted));
  ExpectClean(card);

  ExpectTheDriveTakesTheChange(second, {"H+", "R+"}, 0x23);
}

// A loop device that a second loop device serves (losetup over the first device), the card
// mounted through exfat-fuse on the second: the first is not ready, mounted or not, while the
// second is there, as an image that a loop device serves is not; then it is the drive.
TEST_F(ExfatDriveTest, ALoopDeviceThatALoopDeviceServesIsNotReady) {
  std::string first = AttachLoop(card);
  ASSERT_FALSE(first.empty());
  std::string over = AttachLoop(first);
  EXPECT_FALSE(over.empty());
  std::string point = dir / "mnt";
  std::string before = ReadBinary(card);
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(mounted ? "mounted" : "attached");
    if (mounted) {
      EXPECT_EQ(ExitStatus("mkdir -p '" + point + "' && TZ=UTC mount.exfat-fuse '" + over + "' '" + point + "'"), 0);
    }
    RunResult run = RunOn(first, {"H+", "R+", "X:\\NOTES.TXT"});
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n");
    if (mounted) {
      EXPECT_EQ(ExitStatus("umount '" + point + "'"), 0);
    }
    EXPECT_TRUE(ReadBinary(card) == before) << "the image changed";
  }
  EXPECT_TRUE(DetachLoop(over));
  ExpectTheDriveTakesTheChange(first, {"H+", "R+"}, 0x23);
}

// A disk with a FAT partition and an exFAT one (type 07h): "@2" reaches the exFAT volume, and
// every write stays in it.
TEST_F(ExfatDriveTest, AnExfatPartitionOfAPartitionedDisk) {
  REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy");
  std::string disk = dir / "disk.img";
  ASSERT_EQ(ExitStatus("truncate -s 40M '" + disk + "' && printf 'label: dos\\nstart=2048, size=16384, type=c\\n"
                       "start=18432, size=40960, type=7\\n' | sfdisk -q '" + disk + "'"),
            0);
  auto table = SfdiskPartitions(disk);
  ASSERT_EQ(table.size(), 2u);
  std::uint64_t fatAt = table[1].first * 512, fatSize = table[1].second * 512;
  std::uint64_t exAt = table[2].first * 512, exSize = table[2].second * 512;
  std::string fat = AttachLoop(disk, fatAt, fatSize);
  ASSERT_FALSE(fat.empty());
  EXPECT_EQ(ExitStatus("mkfs.fat -n FATPART '" + fat + "'"), 0);
  EXPECT_TRUE(DetachLoop(fat));
  std::string ex = AttachLoop(disk, exAt, exSize);
  ASSERT_FALSE(ex.empty());
  EXPECT_EQ(ExitStatus("mkfs.exfat -L ExPart '" + ex + "'"), 0);
  EXPECT_EQ(InExfatMount(ex, "printf a > 'a long file name.txt'"), 0);
  EXPECT_TRUE(DetachLoop(ex));

  std::string before = ReadBinary(disk);
  RunResult run = RunOn(disk + "@2", {"H+", "12/25/90", "13:45:30", "X:\\*.*"});
  EXPECT_EQ(run.Err, Banner + "EXPART  None\r\nALONGF~1.TXT  Archive\r\n2 files read\r\n");
  std::string after = ReadBinary(disk);
  for (std::size_t offset : Differences(before, after)) EXPECT_TRUE(offset >= exAt && offset < exAt + exSize) << offset;
  EXPECT_EQ(after[ExfatSetAt(after, "a long file name.txt") + 4], 0x22);
  ExpectClean(disk, exAt, exSize);
  EXPECT_EQ(FuseMtime(disk, "a long file name.txt", exAt, exSize), Utc(1990, 12, 25, 13, 45, 30));
  // Without a number the disk's first FAT partition is the drive, as before.
  EXPECT_EQ(RunOn(disk, {"X:\\*.*"}).Err, Banner + "FATPART  None\r\n1 files read\r\n");
}

// Without a number, the first partition whose type may hold exFAT and that holds it: a GPT's
// basic-data partition (which FAT and NTFS share) and an MBR's type 07h (which NTFS shares).
TEST_F(ExfatDriveTest, AnExfatPartitionIsFoundWithoutANumber) {
  REQUIRE_TOOLS("sfdisk");
  for (const char* label : {"gpt\\nstart=2048, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                            "dos\\nstart=2048, size=40960, type=7"}) {
    std::string disk = dir / "disk.img";
    ASSERT_EQ(ExitStatus("rm -f '" + disk + "' && truncate -s 24M '" + disk + "' && printf 'label: " + label +
                         "\\n' | sfdisk -q '" + disk + "'"),
              0);
    std::string ex = AttachLoop(disk, 2048 * 512, 40960 * 512);
    ASSERT_FALSE(ex.empty());
    EXPECT_EQ(ExitStatus("mkfs.exfat -L Found '" + ex + "'"), 0);
    EXPECT_EQ(InExfatMount(ex, ": > notes.txt"), 0);
    EXPECT_TRUE(DetachLoop(ex));
    EXPECT_EQ(RunOn(disk, {"A-", "X:\\*.*"}).Err, Banner + "FOUND  None\r\nNOTES.TXT  Archive\r\n2 files read\r\n") << label;
    std::string image = ReadBinary(disk);
    EXPECT_EQ(image[ExfatSetAt(image, "notes.txt") + 4], 0) << label;
    ExpectClean(disk, 2048 * 512, 40960 * 512);
  }
}

// Through the drive interface: "." and ".." name the directory and the one above (the root,
// which has no entry and stores nothing), the label stores no attributes, and a vanished
// number is refused.
TEST_F(ExfatDriveTest, DotEntriesAndTheLabelThroughTheInterface) {
  setenv("QUILLO_DRIVE_X", card.c_str(), 1);
  Drive& drive = DriveFor('X');
  const Listing* root = nullptr;
  ASSERT_EQ(drive.List(RootDir, root), Success);
  ASSERT_TRUE(root->IsLabel(0));
  Component sub;
  ASSERT_EQ(ParseComponent("SUB", sub), Success);
  EntryIndex subIndex = root->Find(sub.Name);
  ASSERT_NE(subIndex, NoEntry);
  DirId subDir = 0;
  ASSERT_EQ(drive.Child(RootDir, subIndex, subDir), Success);
  const Listing* inner = nullptr;
  ASSERT_EQ(drive.List(subDir, inner), Success);
  ASSERT_EQ(inner->Size(), 3u);

  EntryInfo self, up, label, subInfo;
  EXPECT_EQ(drive.ReadEntry(subDir, 0, self), Success);
  EXPECT_EQ(drive.ReadEntry(RootDir, subIndex, subInfo), Success);
  EXPECT_EQ(self.Attribute, subInfo.Attribute);
  EXPECT_EQ(self.Stamp, subInfo.Stamp);
  EXPECT_EQ(drive.ReadEntry(subDir, 1, up), Success);
  EXPECT_EQ(up.Attribute, AttrDirectory);
  EXPECT_EQ(up.Stamp, 0u);
  DirId above = 99, again = 99;
  EXPECT_EQ(drive.Child(subDir, 1, above), Success);
  EXPECT_EQ(above, RootDir);
  EXPECT_EQ(drive.Child(subDir, 0, again), Success);
  EXPECT_EQ(again, subDir);

  EXPECT_EQ(drive.WriteAttribute(subDir, 1, AttrDirectory | AttrReadOnly), AccessDenied);
  EXPECT_EQ(drive.WriteStamp(subDir, 1, 0x15996DAF), AccessDenied);
  EXPECT_EQ(drive.WriteAttribute(subDir, 0, AttrDirectory | AttrHidden), Success);
  EXPECT_EQ(drive.ReadEntry(RootDir, subIndex, subInfo), Success);
  EXPECT_EQ(subInfo.Attribute, AttrDirectory | AttrHidden);

  EXPECT_EQ(drive.ReadEntry(RootDir, 0, label), Success);
  EXPECT_EQ(label.Attribute, AttrVolume);
  EXPECT_EQ(drive.WriteAttribute(RootDir, 0, AttrVolume | AttrArchive), AccessDenied);
  EXPECT_EQ(drive.WriteAttribute(RootDir, 0, AttrVolume), Success);
  EXPECT_EQ(drive.ReadEntry(RootDir, 12345, label), FileNotFound);
  EXPECT_EQ(drive.Flush(), Success);
  ResetDrives();
  ExpectClean(card);
  std::string image = ReadBinary(card);
  EXPECT_EQ(image[ExfatSetAt(image, "sub") + 4], 0x12);
}

}  // namespace
