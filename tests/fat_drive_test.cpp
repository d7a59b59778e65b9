// FAT images as DOS drives: real images made by mkfs.fat and filled by mtools, changed by the
// built program, and read back by mtools and fsck.fat.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos_files.h"
#include "dos_rules.h"
#include "fat_drive.h"
#include "medium.h"
#include "le_fields.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

// Offsets where two images differ.
std::vector<std::size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

struct Image {
  std::string Path;  // as QUILLO_DRIVE_A gets it
  std::string File;  // the image file
  std::string Mtools;  // the -i argument of mtools
};

class FatImageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mattrib", "mdir");
    image = Make(GetParam());
    WriteFile(dir / "text", "hello\n");
    std::string i = "-i '" + image.Mtools + "' ";
    Shell("mcopy " + i + "'" + (dir / "text") + "' ::/NOTES.TXT");
    Shell("mcopy " + i + "'" + (dir / "text") + "' '::/long file name.txt'");
    Shell("mcopy " + i + "'" + (dir / "text") + "' ::/lower.txt");
    Shell("mmd " + i + "::/WORK ::/WORK/SUB");
    for (const char* name : {"A.TXT", "B.TXT", "C.DOC"})
      Shell("mcopy " + i + "'" + (dir / "text") + "' ::/WORK/" + name);
    Shell("mcopy " + i + "'" + (dir / "text") + "' ::/WORK/SUB/DEEP.TXT");
    Shell("mattrib " + i + "+h +s ::/WORK/B.TXT");
    Shell("mattrib " + i + "+r ::/WORK/A.TXT");
    Shell("mattrib " + i + "-a ::/WORK/C.DOC");
  }

  Image Make(const std::string& kind) {
    Image made;
    made.File = dir / "disk.img";
    made.Path = made.File;
    made.Mtools = made.File;
    if (kind == "fat12") {
      Shell("mkfs.fat -C -F 12 -n 'MY LABEL123' '" + made.File + "' 1440");
    } else if (kind == "fat16") {
      Shell("mkfs.fat -C -F 16 -n VOL16 '" + made.File + "' 32768");
    } else if (kind == "fat32") {
      Shell("mkfs.fat -C -F 32 -n VOL32 '" + made.File + "' 66000");
    } else {
      // An MBR with one FAT32 partition (type 0x0C) at sector 2048, as partition 2.
      Shell("truncate -s 40M '" + made.File + "'");
      std::string mbr(512, '\0');
      std::size_t entry = 446 + 16;
      mbr[entry + 4] = 0x0C;
      mbr[entry + 9] = 0x08;                      // first sector 2048
      std::uint32_t sectors = 40 * 2048 - 2048;
      for (int b = 0; b < 4; ++b) mbr[entry + 12 + b] = static_cast<char>((sectors >> (8 * b)) & 0xFF);
      mbr[510] = 0x55;
      mbr[511] = static_cast<char>(0xAA);
      int fd = open(made.File.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(fd, mbr.data(), mbr.size(), 0), static_cast<ssize_t>(mbr.size())) << "cannot write the MBR";
      close(fd);
      Shell("mkfs.fat -F 32 --offset 2048 -n PARTVOL '" + made.File + "' " + std::to_string(sectors / 2));
      made.Mtools = made.File + "@@1M";
      if (kind == "mbr@2") made.Path = made.File + "@2";
    }
    return made;
  }

  RunResult Run(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.Env["QUILLO_DRIVE_A"] = image.Path;
    options.Env["TZ"] = "UTC0";
    return RunQuillo(arguments, options);
  }

  std::string Mattrib(const std::string& name) { return quillo::test::Mattrib(image.Mtools, name); }

  // fsck.fat checks a bare volume; a partition is copied out of the disk image first.
  void ExpectClean() {
    std::string volume = image.File;
    if (image.Mtools != image.File) {
      volume = dir / "partition.img";
      Shell("dd if='" + image.File + "' of='" + volume + "' bs=1M skip=1 status=none");
    }
    int status = 0;
    std::string report = Shell("fsck.fat -n '" + volume + "'", &status);
    EXPECT_EQ(status, 0) << report;
  }

  TempDir dir;
  Image image;
};

TEST_P(FatImageTest, ListsAsDosDoes) {
  RunResult root = Run({"A:*.*"});
  EXPECT_EQ(root.Status, 0);
  std::string label = GetParam() == "fat12" ? "MY LABEL.123" : GetParam() == "fat16" ? "VOL16"
                      : GetParam() == "fat32" ? "VOL32" : "PARTVOL";
  // On-disk order; the label (which the attribute query cannot see) first, as mkfs.fat put it.
  EXPECT_EQ(root.Err, Banner + label + "  None\r\n"
                                       "NOTES.TXT  Archive\r\n"
                                       "LONGFI~1.TXT  Archive\r\n"
                                       "LOWER.TXT  Archive\r\n"
                                       "WORK\r\n"
                                       "5 files read\r\n");
  RunResult work = Run({"a:\\work\\*.*"});
  EXPECT_EQ(work.Err, Banner + ".\r\n..\r\nSUB\r\nA.TXT  Read-Only  Archive\r\nB.TXT  Hidden  System  Archive\r\n"
                               "C.DOC  None\r\n6 files read\r\n");
  EXPECT_EQ(Run({"A:\\WORK\\SUB\\..\\..\\NOTES.TXT"}).Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(Run({"A:\\WORK\\SUB\\*.TXT"}).Err, Banner + "DEEP.TXT  Archive\r\n1 files read\r\n");
  // A directory named through ".." is searched whole.
  EXPECT_EQ(Run({"A:\\WORK\\SUB\\.."}).Err, work.Err);
  EXPECT_EQ(Run({"A:\\NODIR\\*.*"}).Err, Banner + "0 files read\r\n");
  EXPECT_EQ(Run({"A:\\..\\*.*"}).Err, Banner + "0 files read\r\n");
}

TEST_P(FatImageTest, ChangesOnlyAttributeAndStampBytes) {
  std::string before = ReadBinary(image.File);
  RunResult run = Run({"R-", "H-", "A+", "12/25/90", "13:45:30", "A:\\WORK\\*.*"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_NE(run.Err.find("6 files read"), std::string::npos);

  std::string after = ReadBinary(image.File);
  ASSERT_EQ(before.size(), after.size());
  std::set<std::size_t> entries;
  for (std::size_t at : Differences(before, after)) {
    std::size_t field = at % 32;
    EXPECT_TRUE(field == 11 || (field >= 22 && field <= 25)) << "byte " << at << " field " << field;
    entries.insert(at / 32);
  }
  // A.TXT, B.TXT and C.DOC changed; the directories and their dot entries did not.
  EXPECT_EQ(entries.size(), 3u);

  EXPECT_EQ(Mattrib("::/WORK/A.TXT"), "A");
  EXPECT_EQ(Mattrib("::/WORK/B.TXT"), "AS");
  EXPECT_EQ(Mattrib("::/WORK/C.DOC"), "A");
  EXPECT_EQ(Mattrib("::/WORK/SUB"), "");
  std::string listing = Shell("mdir -a -i '" + image.Mtools + "' ::/WORK");
  for (const char* name : {"A        TXT", "B        TXT", "C        DOC"}) {
    std::size_t line = listing.find(name);
    ASSERT_NE(line, std::string::npos) << listing;
    EXPECT_NE(listing.substr(line, 60).find("1990-12-25  13:45"), std::string::npos) << listing;
  }
  EXPECT_EQ(listing.find("SUB          <DIR>     1990"), std::string::npos);
  ExpectClean();

  // A second run with the same request changes nothing more.
  Run({"R-", "H-", "A+", "12/25/90", "13:45:30", "A:\\WORK\\*.*"});
  EXPECT_EQ(ReadBinary(image.File), after);
}

TEST_P(FatImageTest, DateOnlyKeepsTheTimeAndReadOnlyKeepsItsStamp) {
  Shell("mattrib -i '" + image.Mtools + "' -r ::/WORK/A.TXT");
  std::string times = Shell("mdir -a -i '" + image.Mtools + "' ::/WORK/A.TXT");
  std::string clock = times.substr(times.find(":", times.find("A        TXT")) - 2, 5);
  Run({"R+", "1/2/2003", "A:\\WORK\\A.TXT"});  // read-only first: the stamp stays
  EXPECT_EQ(Shell("mdir -a -i '" + image.Mtools + "' ::/WORK/A.TXT"), times);
  Run({"R-", "1/2/2003", "A:\\WORK\\A.TXT"});
  std::string changed = Shell("mdir -a -i '" + image.Mtools + "' ::/WORK/A.TXT");
  EXPECT_NE(changed.find("2003-01-02"), std::string::npos) << changed;
  EXPECT_NE(changed.find(clock), std::string::npos) << changed;
  // 2/31/90 is stored as written, not as a calendar day.
  Run({"2/31/90", "A:\\WORK\\A.TXT"});
  EXPECT_NE(Shell("mdir -a -i '" + image.Mtools + "' ::/WORK/A.TXT").find("1990-02-31"), std::string::npos);
}

// Faults on a FAT16 image that the tests damage themselves.
class FatFaultTest : public FatImageTest {
 protected:
  std::uint32_t U16(std::size_t at) const { return Le(bytes, at, 2); }
  void Load() { bytes = ReadBinary(image.File); }
  void Save() {
    std::ofstream(image.File, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::size_t FatOffset() const { return U16(14) * U16(11); }
  std::size_t RootOffset() const { return FatOffset() + bytes[16] * U16(22) * U16(11); }
  // The root entry with the 11-byte name.
  std::size_t RootEntry(const std::string& name) const {
    for (std::size_t at = RootOffset(); at < RootOffset() + U16(17) * 32; at += 32)
      if (bytes.compare(at, 11, name) == 0) return at;
    return 0;
  }
  // Loads the image and gives the root entry of the WORK directory and its first cluster.
  std::size_t LoadWork(std::uint32_t& cluster) {
    Load();
    std::size_t work = RootEntry("WORK       ");
    cluster = work == 0 ? 0 : U16(work + 26);
    return work;
  }
  void SetFat16(std::uint32_t cluster, std::uint16_t value) {
    bytes[FatOffset() + cluster * 2] = static_cast<char>(value & 0xFF);
    bytes[FatOffset() + cluster * 2 + 1] = static_cast<char>(value >> 8);
  }

  // The run ends normally with the count and the status, and the image is as it was.
  void ExpectUntouched(const std::vector<std::string>& arguments, const std::string& console, int status) {
    std::string before = ReadBinary(image.File);
    RunResult run = Run(arguments);
    EXPECT_EQ(run.Status, status);
    EXPECT_EQ(run.Err, Banner + console);
    EXPECT_TRUE(ReadBinary(image.File) == before) << "the image changed";
  }

  std::string bytes;
};

// Both kinds of lock that other programs take on an image: while one is held the image is not
// ready and nothing is written; once it goes, the image is a drive again.
TEST_P(FatFaultTest, LockedImageIsNotReady) {
  struct Case {
    const char* Name;
    int (*Take)(int fd);
  } cases[] = {
      {"flock, exclusive", [](int fd) { return flock(fd, LOCK_EX); }},
      {"flock, shared", [](int fd) { return flock(fd, LOCK_SH); }},
      {"fcntl, open file description, write",
       [](int fd) {
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         return fcntl(fd, F_OFD_SETLK, &lock);
       }},
      {"fcntl, process, read, one byte",
       [](int fd) {
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         lock.l_len = 1;
         return fcntl(fd, F_SETLK, &lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Another process holds the lock until the pipe closes: a process lock would go with
    // any descriptor of the image that this one closes.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(image.File.c_str(), O_RDWR);
      char taken = fd >= 0 && c.Take(fd) == 0 ? 1 : 0;
      if (write(ready[1], &taken, 1) != 1 || read(release[0], &taken, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char taken = 0;
    EXPECT_EQ(read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 1);
    ExpectUntouched({"R+", "A+", "12/25/90", "A:\\WORK\\*.*"}, "0 files read\r\n", 2);
    close(release[1]);
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_NE(Run({"A:\\WORK\\*.*"}).Err.find("6 files read"), std::string::npos);
  }
}

// An entry whose name holds a path delimiter, read as a name and joined to its directory,
// would lead to another entry: "..\NOTES.TXT" in WORK to \NOTES.TXT, "WORK\A.TXT" in the
// root to \WORK\A.TXT. Neither is ever returned, and neither they nor the entries their
// names point to change.
TEST_P(FatFaultTest, NamesThatHoldADelimiterAreNeverReturned) {
  std::uint32_t cluster;
  ASSERT_NE(LoadWork(cluster), 0u);
  std::size_t clusterBytes = static_cast<unsigned char>(bytes[13]) * U16(11);
  std::size_t work = RootOffset() + U16(17) * 32 + (std::size_t{cluster} - 2) * clusterBytes;
  auto entry = [&](std::size_t from, std::size_t to, const std::string& name) {
    for (std::size_t at = from; at < to; at += 32)
      if (bytes.compare(at, 11, name) == 0) return at;
    return std::size_t{0};
  };
  std::size_t crafted[2] = {entry(work, work + clusterBytes, "C       DOC"), RootEntry("LOWER   TXT")};
  std::size_t pointedTo[2] = {RootEntry("NOTES   TXT"), entry(work, work + clusterBytes, "A       TXT")};
  ASSERT_TRUE(crafted[0] && crafted[1] && pointedTo[0] && pointedTo[1]);
  bytes.replace(crafted[0], 11, "..\\NOTESTXT");
  bytes.replace(crafted[1], 11, "WORK\\A  TXT");
  Save();
  struct Case {
    std::vector<std::string> Arguments;
    std::string Console;
    int Crafted;
    int Status;  // 1: the read-only A.TXT keeps its stamp
  } cases[] = {
      {{"S+", "12/25/90", "A:\\WORK\\*.*"},
       ".\r\n..\r\nSUB\r\nA.TXT  Read-Only  Archive\r\nB.TXT  Hidden  System  Archive\r\n5 files read\r\n", 0, 1},
      {{"A-", "H+", "12/25/90", "A:\\*.*"},
       "VOL16  None\r\nNOTES.TXT  Archive\r\nLONGFI~1.TXT  Archive\r\nWORK\r\n4 files read\r\n", 1, 0},
  };
  for (const Case& c : cases) {
    std::string before = ReadBinary(image.File);
    RunResult run = Run(c.Arguments);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Err, Banner + c.Console);
    std::string after = ReadBinary(image.File);
    std::set<std::size_t> changed;
    for (std::size_t at : Differences(before, after)) {
      EXPECT_TRUE(at % 32 == 11 || (at % 32 >= 22 && at % 32 <= 25)) << "byte " << at;
      changed.insert(at - at % 32);
    }
    EXPECT_FALSE(changed.empty());
    EXPECT_EQ(changed.count(crafted[c.Crafted]), 0u);
    EXPECT_EQ(changed.count(pointedTo[c.Crafted]), 0u);
  }
}

TEST_P(FatFaultTest, DamagedBootSectors) {
  Load();
  std::string good = bytes;
  struct Case {
    std::size_t At;
    std::string Value;
  } cases[] = {
      {0, std::string(512, '\0')},    // nothing there
      {11, std::string("\x03\x00", 2)},  // 3 bytes per sector
      {13, std::string("\x00", 1)},     // no sectors per cluster
      {13, std::string("\x03", 1)},     // not a power of two
      {14, std::string("\x00\x00", 2)},  // no reserved sectors
      {16, std::string("\x00", 1)},     // no FAT
      {17, std::string("\x00\x00", 2)},  // no root entries on FAT16
      {19, std::string("\x00\x00", 2) + std::string(13, '\0') + std::string("\xFF\xFF\xFF\x7F", 4)},  // far past the image
      {22, std::string("\x01\x00", 2)},  // a FAT too small for the clusters
  };
  for (const Case& c : cases) {
    bytes = good;
    bytes.replace(c.At, c.Value.size(), c.Value);
    Save();
    ExpectUntouched({"R+", "12/25/90", "A:*.*"}, "0 files read\r\n", 2);
  }
}

TEST_P(FatFaultTest, TruncatedImage) {
  std::uint32_t cluster;
  ASSERT_NE(LoadWork(cluster), 0u);
  std::size_t data = RootOffset() + U16(17) * 32;
  std::size_t clusterBytes = static_cast<unsigned char>(bytes[13]) * U16(11);
  // Cut in the middle of the WORK directory's cluster.
  bytes.resize(data + (std::size_t{cluster} - 2) * clusterBytes + 40);
  Save();
  ExpectUntouched({"R+", "12/25/90", "A:\\WORK\\*.*"}, "0 files read\r\n", 2);
}

TEST_P(FatFaultTest, ChainsThatLoopOrLeaveTheVolume) {
  std::uint32_t cluster;
  std::size_t work = LoadWork(cluster);
  ASSERT_NE(work, 0u);
  std::string good = bytes;
  for (std::uint16_t next : {static_cast<std::uint16_t>(cluster), std::uint16_t{0xFFF0}, std::uint16_t{2}}) {
    bytes = good;
    SetFat16(cluster, next);
    Save();
    RunResult run = Run({"A:\\WORK\\*.*"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Err.find("6 files read"), std::string::npos) << next << run.Err;
  }
  // A directory entry whose cluster lies outside the volume is no directory.
  bytes = good;
  bytes[work + 26] = static_cast<char>(0xF0);
  bytes[work + 27] = static_cast<char>(0xFF);
  Save();
  ExpectUntouched({"R+", "A:\\WORK\\*.*"}, "0 files read\r\n", 2);
}

TEST_P(FatFaultTest, RawNamesAsDosShowsThem) {
  Load();
  std::size_t notes = RootEntry("NOTES   TXT");
  ASSERT_NE(notes, 0u);
  bytes.replace(notes, 11, "\x05" "BC     TXT");  // a first byte E5h is stored as 05h
  std::size_t lower = RootEntry("LOWER   TXT");
  bytes.replace(lower, 11, "X\x1B[2J   TXT");      // ESC in a name: shown as its glyph
  Save();
  std::string before = ReadBinary(image.File);
  RunResult run = Run({"A+", "A:*.TXT"});
  EXPECT_NE(run.Err.find("\xCF\x83" "BC.TXT  Archive\r\n"), std::string::npos) << run.Err;  // σ
  EXPECT_NE(run.Err.find("X\xE2\x86\x90[2J.TXT  None\r\n"), std::string::npos) << run.Err;  // ←
  EXPECT_EQ(run.Err.find('\x1b'), std::string::npos);
  EXPECT_EQ(ReadBinary(image.File), before);
  // The E5h name is found again under its shown form.
  RunResult again = Run({"R+", "A:\xE5" "BC.TXT"});
  EXPECT_NE(again.Err.find("BC.TXT  Archive\r\n1 files read"), std::string::npos) << again.Err;
  Load();
  EXPECT_EQ(bytes[notes], 0x05);
  EXPECT_EQ(bytes[notes + 11], 0x21);
}

// A FAT32 image whose \MANY holds 65,533 files, a full directory.
std::string MakeFullImage(const TempDir& dir) {
  std::string image = dir / "many.img";
  if (std::system((std::string(MAKE_FAT_IMAGE) + " '" + image + "' 65533").c_str()) != 0)
    ADD_FAILURE() << "make_fat_image failed";
  return image;
}

TEST(FatFullDirectoryTest, SixtyFiveThousandEntries) {
  TempDir dir;
  std::string image = MakeFullImage(dir);
  std::string before = ReadBinary(image);
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = image;
  RunResult run = RunQuillo({"A-", "S+", "A:\\MANY\\*.*"}, options);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err.substr(run.Err.size() - 41), "F0065533.TXT  Archive\r\n65535 files read\r\n");
  std::vector<std::size_t> changed = Differences(before, ReadBinary(image));
  EXPECT_EQ(changed.size(), 65533u);  // one attribute byte per file, nothing else
  for (std::size_t at : changed) ASSERT_EQ(at % 32, 11u);
  int status = 0;
  std::string report = Shell("fsck.fat -n '" + image + "'", &status);
  EXPECT_EQ(status, 0) << report;
}

// Ctrl-C in the middle of a run over a full directory: status 255, "^C" shown, the image
// consistent, and every entry either fully done or untouched.
TEST(FatFullDirectoryTest, CtrlCLeavesNoEntryHalfDone) {
  TempDir dir;
  std::string image = MakeFullImage(dir);
  std::string before = ReadBinary(image);
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = image;
  PtyRun run = RunOnPty({"A-", "12/25/90", "13:45:30", "A:\\MANY\\*.*"}, options, "", 100000);
  EXPECT_EQ(run.Status, 255);
  ASSERT_GE(run.Screen.size(), 4u);
  EXPECT_EQ(run.Screen.substr(run.Screen.size() - 5), ThroughOutputProcessing("^C\r\n"));
  EXPECT_EQ(run.Screen.find("files read"), std::string::npos);

  std::string after = ReadBinary(image);
  std::map<std::size_t, std::set<std::size_t>> fields;  // entry -> changed fields
  for (std::size_t at : Differences(before, after)) fields[at / 32].insert(at % 32);
  std::size_t done = 0;
  for (const auto& [entry, changed] : fields) {
    // The archive bit went and the stamp's time and date both changed, or nothing did.
    EXPECT_TRUE(changed.count(11) && (changed.count(22) || changed.count(23)) && (changed.count(24) || changed.count(25)))
        << "entry " << entry;
    ++done;
  }
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, 65533u);
  int fsck = 0;
  std::string report = Shell("fsck.fat -n '" + image + "'", &fsck);
  EXPECT_EQ(fsck, 0) << report;
}

// Bytes in memory on which every write that touches one stretch fails, as a bad spot of a
// disk does.
class BadStretchMedium final : public quillo::platform::Medium {
 public:
  BadStretchMedium(std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t to)
      : inner_(bytes, bytes.size()), from_(from), to_(to) {}
  DosError Read(std::uint64_t at, std::span<std::uint8_t> into) override { return inner_.Read(at, into); }
  DosError Write(std::uint64_t at, std::span<const std::uint8_t> bytes) override {
    if (at < to_ && at + bytes.size() > from_) return WriteFault;
    return inner_.Write(at, bytes);
  }
  DosError Flush() override { return Success; }
  std::uint64_t Size() const override { return inner_.Size(); }

 private:
  quillo::platform::MemoryMedium inner_;
  std::uint64_t from_, to_;
};

// A change held back for a stretch whose write fails is lost and reported by the flush; a
// change in another stretch, made after it, is not lost with it.
TEST(FatHeldBackTest, AFailedWriteLosesOnlyItsOwnStretch) {
  REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  using namespace quillo::platform;
  TempDir dir;
  std::string image = dir / "disk.img";
  WriteFile(dir / "big", std::string(256 << 10, 'x'));
  WriteFile(dir / "small", "small\n");
  std::string i = " -i '" + image + "' ";
  // The big file comes first, so that SUB's cluster lies in a later 64 KB stretch than the root.
  ASSERT_EQ(Shell("mkfs.fat -C -F 16 '" + image + "' 32768 >/dev/null && mcopy" + i + "'" + (dir / "big") + "' ::/BIG.DAT && mmd" +
                  i + "::/SUB && mcopy" + i + "'" + (dir / "small") + "' ::/SUB/IN.TXT && echo ok"),
            "ok\n");
  std::string file = ReadBinary(image);
  std::vector<std::uint8_t> bytes(file.begin(), file.end());
  auto u16 = [&](std::size_t at) { return std::size_t{Le(bytes, at, 2)}; };
  std::size_t root = (u16(14) + bytes[16] * u16(22)) * u16(11);
  std::size_t rootEnd = root + u16(17) * 32;

  auto drive = MakeFatDrive(std::make_unique<BadStretchMedium>(bytes, root, rootEnd), 0, bytes.size());
  ASSERT_NE(drive, nullptr);
  const Listing* top = nullptr;
  ASSERT_EQ(drive->List(RootDir, top), Success);
  Component big, sub, in;
  ASSERT_EQ(ParseComponent("BIG.DAT", big), Success);
  ASSERT_EQ(ParseComponent("SUB", sub), Success);
  ASSERT_EQ(ParseComponent("IN.TXT", in), Success);
  EntryIndex bigIndex = top->Find(big.Name);
  DirId subDir = 0;
  ASSERT_EQ(drive->Child(RootDir, top->Find(sub.Name), subDir), Success);
  const Listing* inner = nullptr;
  ASSERT_EQ(drive->List(subDir, inner), Success);
  EntryIndex inIndex = inner->Find(in.Name);
  ASSERT_NE(inIndex, NoEntry);
  std::size_t inAt = 0;
  for (std::size_t at = rootEnd; at + 11 <= bytes.size() && inAt == 0; at += 32)
    if (std::memcmp(bytes.data() + at, "IN      TXT", 11) == 0) inAt = at;
  ASSERT_GE(inAt / 65536, rootEnd / 65536 + 1) << "IN.TXT shares the root's stretch";

  EXPECT_EQ(drive->WriteAttribute(RootDir, bigIndex, 0x21), Success);  // held back
  EXPECT_EQ(drive->WriteAttribute(subDir, inIndex, 0x21), Success);    // its own stretch
  EXPECT_EQ(drive->Flush(), WriteFault);
  EXPECT_EQ(drive->Flush(), Success);  // reported once
  drive.reset();
  EXPECT_EQ(bytes[inAt + 11], 0x21);
  for (std::size_t at = root; at < rootEnd; ++at) ASSERT_EQ(bytes[at], static_cast<std::uint8_t>(file[at])) << at;
}

// A change in the sector the last change went to reaches the medium also when that change was
// written out by a flush in between, or a refused change came between them.
TEST(FatHeldBackTest, EveryChangeInTheLastSectorReachesTheMedium) {
  using namespace quillo::platform;
  std::vector<std::uint8_t> bytes(256 << 10);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::vector<std::uint8_t> original = bytes;
  MemoryMedium medium(bytes, bytes.size());
  Window volume(medium, 0, bytes.size());
  HeldWrites writes(volume, 512);
  const std::uint8_t stamp[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  auto change = [&](std::size_t at) {
    return writes.Change(at, std::span(original.data() + at, 32), 22, std::span(stamp, 4));
  };
  auto stamped = [&](std::size_t at) { return std::memcmp(bytes.data() + at + 22, stamp, 4) == 0; };
  const std::size_t a = 0x10000;  // four entries of one sector, and one of the next sector
  ASSERT_EQ(change(a), Success);
  ASSERT_EQ(writes.Flush(), Success);
  EXPECT_TRUE(stamped(a));
  ASSERT_EQ(change(a + 32), Success);
  ASSERT_EQ(writes.Flush(), Success);
  EXPECT_TRUE(stamped(a + 32));
  // Refused: the entry is not what the drive listed.
  const std::uint8_t other[32] = {};
  EXPECT_EQ(writes.Change(a + 512, std::span(other, 32), 22, std::span(stamp, 4)), FileNotFound);
  ASSERT_EQ(change(a + 64), Success);
  ASSERT_EQ(change(a + 96), Success);
  ASSERT_EQ(writes.Flush(), Success);
  EXPECT_TRUE(stamped(a + 64));
  EXPECT_TRUE(stamped(a + 96));
  // Those four stamps, and nothing else.
  std::vector<std::uint8_t> expected = original;
  for (std::size_t at : {a, a + 32, a + 64, a + 96}) std::memcpy(expected.data() + at + 22, stamp, 4);
  EXPECT_TRUE(bytes == expected);
}

// A disk whose reads all fail, as one with a bad first sector: its drive answers with the read
// fault it met, not with "not ready", which says there is no volume to read.
class UnreadableMedium final : public quillo::platform::Medium {
 public:
  DosError Read(std::uint64_t, std::span<std::uint8_t>) override { return ReadFault; }
  DosError Write(std::uint64_t, std::span<const std::uint8_t>) override { return WriteFault; }
  DosError Flush() override { return Success; }
  std::uint64_t Size() const override { return 1440 << 10; }
};

TEST(FatUnreadableTest, ADiskThatCannotBeReadIsAReadFault) {
  using namespace quillo::platform;
  for (std::uint32_t number : {0u, 1u}) {
    ResetDrives();
    InstallDiskDrive('U', std::make_unique<UnreadableMedium>(), number);
    SearchEntry entry;
    FindFirstEntry(MakeText("U:\\*.*"), SearchEveryEntry, entry);
    EXPECT_EQ(LastDosError, ReadFault) << "@" << number;
  }
  ResetDrives();
}

INSTANTIATE_TEST_SUITE_P(Damaged, FatFaultTest, ::testing::Values("fat16"));

INSTANTIATE_TEST_SUITE_P(Volumes, FatImageTest, ::testing::Values("fat12", "fat16", "fat32", "mbr", "mbr@2"),
                         [](const auto& test) { return test.param == "mbr@2" ? std::string("mbr_partition2") : test.param; });

}  // namespace
