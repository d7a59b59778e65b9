// Whole disks as drives: GPT and MBR disks made by sfdisk with FAT volumes made by mkfs.fat at
// their partitions' offsets, DOS 1.x floppies without a BPB, a volume that claims more than
// its partition, an image cut short under a run, and a disk that a loop device serves. Each is
// changed by the built program and read back by mtools and fsck.fat; and an image that another
// program copies over the one a run holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "le_fields.h"
#include "support.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

RunResult RunOn(const std::string& drive, const std::vector<std::string>& arguments) {
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = drive;
  options.Env["TZ"] = "UTC0";
  return RunQuillo(arguments, options);
}

// Every byte that differs between the two lies inside [from, to) and is an attribute byte or
// a stamp byte of an entry; returns the entries (as offsets) that changed.
std::set<std::size_t> ExpectOnlyEntryBytes(const std::string& before, const std::string& after, std::size_t from,
                                           std::size_t to) {
  EXPECT_EQ(before.size(), after.size());
  std::set<std::size_t> entries;
  for (std::size_t at = 0; at < std::min(before.size(), after.size()); ++at) {
    if (before[at] == after[at]) continue;
    std::size_t field = (at - from) % 32;
    EXPECT_TRUE(at >= from && at < to && (field == 11 || (field >= 22 && field <= 25)))
        << "byte " << at << " changed, outside the partition or field " << field;
    entries.insert(at - field);
  }
  return entries;
}

// The WORK tree that the tests change: A.TXT read-only, B.TXT hidden and system, C.DOC
// without its archive bit, and a subdirectory.
void Fill(const std::string& mtoolsImage, const TempDir& dir) {
  WriteFile(dir / "text", "hello\n");
  std::string i = "-i '" + mtoolsImage + "' ";
  Must("mcopy " + i + "'" + (dir / "text") + "' ::/NOTES.TXT");
  Must("mmd " + i + "::/WORK ::/WORK/SUB");
  for (const char* name : {"A.TXT", "B.TXT", "C.DOC"}) Must("mcopy " + i + "'" + (dir / "text") + "' ::/WORK/" + name);
  Must("mattrib " + i + "+h +s ::/WORK/B.TXT");
  Must("mattrib " + i + "+r ::/WORK/A.TXT");
  Must("mattrib " + i + "-a ::/WORK/C.DOC");
}

const std::string WorkListing = ".\r\n..\r\nSUB\r\nA.TXT  Read-Only  Archive\r\nB.TXT  Hidden  System  Archive\r\nC.DOC  None\r\n";

// A disk made by sfdisk with a FAT volume in each partition that fat names ("number:F16").
struct Disk {
  std::string Image;
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> Table;
  std::string Mtools(int number) const { return Image + "@@" + std::to_string(Table.at(number).first * 512); }
};

Disk MakeDisk(const TempDir& dir, const std::string& script, const std::vector<std::pair<int, int>>& fat) {
  Disk disk;
  disk.Image = dir / "disk.img";
  Must("truncate -s 96M '" + disk.Image + "'");
  Must("printf '" + script + "' | sfdisk -q '" + disk.Image + "'");
  disk.Table = SfdiskPartitions(disk.Image);
  for (auto [number, bits] : fat) {
    auto [first, sectors] = disk.Table.at(number);
    Must("mkfs.fat -F " + std::to_string(bits) + " -s 1 --offset " + std::to_string(first) + " -n PART" +
         std::to_string(number) + " '" + disk.Image + "' " + std::to_string(sectors / 2));
    Fill(disk.Mtools(number), dir);
  }
  return disk;
}

const char* GptScript = "label: gpt\nsize=8MiB, type=uefi\nsize=40MiB, type=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\n";
const char* MbrScript = "label: dos\nsize=4MiB, type=83\ntype=5\nsize=8MiB, type=6\nsize=40MiB, type=c\n";

TEST(FatDiskTest, PartitionsOfGptAndMbrDisks) {
  ASSERT_FALSE(Shell("command -v sfdisk mkfs.fat mcopy fsck.fat").empty()) << "fdisk, dosfstools or mtools missing";
  struct Case {
    const char* Script;
    std::vector<std::pair<int, int>> Fat;
    std::string Suffix;  // of QUILLO_DRIVE_A
    int Chosen;          // the partition that suffix names
  } cases[] = {
      {GptScript, {{1, 16}, {2, 32}}, "", 1},
      {GptScript, {{1, 16}, {2, 32}}, "@2", 2},
      {MbrScript, {{5, 16}, {6, 32}}, "", 5},  // partition 1 is not of a FAT type
      {MbrScript, {{5, 16}, {6, 32}}, "@6", 6},
      {MbrScript, {{5, 16}, {6, 32}}, "@5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Script) + c.Suffix);
    TempDir dir;
    Disk disk = MakeDisk(dir, c.Script, c.Fat);
    if (HasFatalFailure()) return;
    std::string before = ReadBinary(disk.Image);
    RunResult run = RunOn(disk.Image + c.Suffix, {"R-", "H-", "A+", "12/25/90", "13:45:30", "A:\\WORK\\*.*"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, Banner + WorkListing + "6 files read\r\n");

    auto [first, sectors] = disk.Table.at(c.Chosen);
    std::set<std::size_t> changed = ExpectOnlyEntryBytes(before, ReadBinary(disk.Image), first * 512, (first + sectors) * 512);
    EXPECT_EQ(changed.size(), 3u);  // A.TXT, B.TXT and C.DOC; not the directories
    std::string mtools = disk.Mtools(c.Chosen);
    EXPECT_EQ(Mattrib(mtools, "::/WORK/A.TXT"), "A");
    EXPECT_EQ(Mattrib(mtools, "::/WORK/B.TXT"), "AS");
    EXPECT_EQ(Mattrib(mtools, "::/WORK/C.DOC"), "A");
    std::string listing = Shell("mdir -a -i '" + mtools + "' ::/WORK");
    for (const char* name : {"A        TXT", "B        TXT", "C        DOC"}) {
      std::size_t line = listing.find(name);
      ASSERT_NE(line, std::string::npos) << listing;
      EXPECT_NE(listing.substr(line, 60).find("1990-12-25  13:45"), std::string::npos) << listing;
    }
    Must("dd if='" + disk.Image + "' of='" + (dir / "part.img") + "' bs=512 skip=" + std::to_string(first) +
         " count=" + std::to_string(sectors) + " status=none");
    Must("fsck.fat -n '" + (dir / "part.img") + "'");
  }
}

// Logical partition 5 with its type set to 00h: Linux (sfdisk and partx alike) still numbers
// it 5, so "@5" is that partition and the volume in 6 is not touched.
TEST(FatDiskTest, LogicalPartitionOfType00IsStillNumbered) {
  REQUIRE_TOOLS("sfdisk", "partx", "mkfs.fat", "mcopy", "mattrib");
  TempDir dir;
  Disk disk = MakeDisk(dir, MbrScript, {{5, 16}, {6, 32}});
  ASSERT_FALSE(HasFatalFailure());
  std::string bytes = ReadBinary(disk.Image);
  bytes[disk.Table.at(2).first * 512 + 446 + 4] = '\0';  // the first record's data entry
  WriteFile(disk.Image, bytes);
  ASSERT_EQ(SfdiskPartitions(disk.Image), disk.Table);
  ASSERT_NE(Shell("partx -g -o NR,START '" + disk.Image + "'").find(" 5 " + std::to_string(disk.Table.at(5).first)),
            std::string::npos);
  RunResult run = RunOn(disk.Image + "@5", {"R-", "H-", "A+", "12/25/90", "13:45:30", "A:\\WORK\\*.*"});
  EXPECT_EQ(run.Err, Banner + WorkListing + "6 files read\r\n");
  auto [first, sectors] = disk.Table.at(5);
  EXPECT_EQ(ExpectOnlyEntryBytes(bytes, ReadBinary(disk.Image), first * 512, (first + sectors) * 512).size(), 3u);
  EXPECT_EQ(Mattrib(disk.Mtools(5), "::/WORK/A.TXT"), "A");
  EXPECT_EQ(Mattrib(disk.Mtools(6), "::/WORK/A.TXT"), "AR");
}

// A stick formatted whole by mkfs.fat, then partitioned by sfdisk (MBR or GPT): it keeps the old
// boot sector in sector 0, beside the new table, and the old volume's root now lies in the
// partition's data. Linux's kernel reads the table; so does the program. Without "@N" the
// stale volume is never listed nor written (partition 1 is no FAT type here, the text in it
// stays as it was); with a FAT volume made in partition 1, that one is the drive.
TEST(FatDiskTest, StaleBootSectorUnderANewTableIsNotTheVolume) {
  REQUIRE_TOOLS("mkfs.fat", "mcopy", "mattrib", "mmd", "sfdisk", "sgdisk");
  const std::string line = "MEETINGNOTE TODAY ARE ON MONDAY\n";  // 32 bytes, a space at 11
  struct Case {
    const char* Label;
    const char* Plain;  // partition 1's type for the run over text, and for the FAT volume
    const char* Fat;
  } cases[] = {
      {"dos", "83", "c"},
      {"gpt", "linux", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"},
  };
  for (const Case& c : cases) {
    for (bool fatInPartition : {false, true}) {
      SCOPED_TRACE(std::string(c.Label) + (fatInPartition ? ", a FAT volume in partition 1" : ""));
      TempDir dir;
      std::string image = dir / "stick.img";
      Must("truncate -s 64M '" + image + "' && mkfs.fat -F 32 -s 1 '" + image + "' >/dev/null");
      WriteFile(dir / "text", "hello\n");
      Must("mcopy -i '" + image + "' '" + (dir / "text") + "' ::/OLD.TXT");
      Must("printf 'label: " + std::string(c.Label) + "\\nstart=2048, size=40000, type=" +
           (fatInPartition ? c.Fat : c.Plain) + "\\n' | sfdisk -q '" + image + "'");
      std::string bytes = ReadBinary(image);
      ASSERT_EQ(bytes.substr(0x52, 8), "FAT32   ") << "sfdisk kept no boot sector: nothing to show";
      std::size_t root = (Le(bytes, 14, 2) + Le(bytes, 16, 1) * Le(bytes, 36, 4) + Le(bytes, 44, 4) - 2) * 512;
      ASSERT_GE(root, 2048u * 512);
      if (fatInPartition) {
        Must("mkfs.fat -F 16 -s 1 --offset 2048 '" + image + "' 20000 >/dev/null 2>&1");
        Fill(image + "@@1M", dir);
      } else {
        for (std::size_t at = root; at < root + 4096; at += line.size()) bytes.replace(at, line.size(), line);
        WriteFile(image, bytes);
      }
      std::string before = ReadBinary(image);
      RunResult run = RunOn(image, {"H+", "12/25/90", fatInPartition ? "A:\\WORK\\*.*" : "A:\\*.*"});
      // The read-only A.TXT keeps its stamp, a change not made (1); a partition that holds no
      // volume cannot be searched (2).
      EXPECT_EQ(run.Status, fatInPartition ? 1 : 2);
      if (fatInPartition) {
        EXPECT_EQ(run.Err, Banner + ".\r\n..\r\nSUB\r\nA.TXT  Read-Only  Archive\r\nB.TXT  Hidden  System  Archive\r\n"
                                    "C.DOC  None\r\n6 files read\r\n");
        EXPECT_EQ(ExpectOnlyEntryBytes(before, ReadBinary(image), 2048 * 512, 42048 * 512).size(), 3u);
      } else {
        EXPECT_EQ(run.Err, Banner + "0 files read\r\n");
        EXPECT_TRUE(ReadBinary(image) == before) << "the disk changed";
      }
    }
  }
}

TEST(FatDiskTest, GptBackupHeaderServesWhenThePrimaryIsDamaged) {
  TempDir dir;
  Disk disk = MakeDisk(dir, GptScript, {{1, 16}, {2, 32}});
  ASSERT_FALSE(HasFatalFailure());
  std::string bytes = ReadBinary(disk.Image);
  bytes[512 + 24] ^= 0x01;  // the primary header's own LBA: its CRC fails
  WriteFile(disk.Image, bytes);
  EXPECT_EQ(RunOn(disk.Image + "@2", {"A:\\WORK\\*.*"}).Err, Banner + WorkListing + "6 files read\r\n");

  bytes[bytes.size() - 512 + 24] ^= 0x01;  // and the backup's
  WriteFile(disk.Image, bytes);
  for (const char* suffix : {"", "@1", "@2"}) {
    RunResult run = RunOn(disk.Image + suffix, {"R+", "12/25/90", "A:\\WORK\\*.*"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n") << suffix;
  }
  EXPECT_TRUE(ReadBinary(disk.Image) == bytes) << "the image changed";
}

// A GPT whose headers both say that its entries are 256 bytes, with their CRCs right, is no
// table, as the kernel and libblkid read it: neither partition's volume is a drive, with @N or
// without, and nothing is written.
TEST(FatDiskTest, GptWhoseEntriesAreNot128BytesIsNoTable) {
  TempDir dir;
  Disk disk = MakeDisk(dir, GptScript, {{1, 16}, {2, 32}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(RunOn(disk.Image + "@1", {"A:\\WORK\\*.*"}).Err, Banner + WorkListing + "6 files read\r\n");
  std::string bytes = ReadBinary(disk.Image);
  ASSERT_TRUE(WidenGptEntries(bytes));
  WriteFile(disk.Image, bytes);
  EXPECT_EQ(Shell("partx -g '" + disk.Image + "' 2>/dev/null"), "");
  for (const char* suffix : {"", "@1", "@2"}) {
    RunResult run = RunOn(disk.Image + suffix, {"R+", "12/25/90", "A:\\WORK\\*.*"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n") << suffix;
  }
  EXPECT_TRUE(ReadBinary(disk.Image) == bytes) << "the image changed";
}

// Before: partition 1 of 1,000 sectors, partition 2 behind it; the volume in partition 1
// claims 3,000 sectors, and its DIR lies past partition 1's end.
TEST(FatDiskTest, VolumeThatClaimsMoreThanItsPartitionIsNotReady) {
  TempDir dir;
  std::string image = dir / "d.img";
  Must("truncate -s 4M '" + image + "'");
  Must("printf 'label: dos\\nstart=2048, size=1000, type=6\\nstart=3048, size=3000, type=83\\n' | sfdisk -q '" +
       image + "'");
  Must("mkfs.fat -F 12 --offset 2048 '" + image + "' 1500");
  WriteFile(dir / "big", std::string(600 * 1024, 'x'));
  std::string i = "-i '" + image + "@@1M' ";
  Must("mcopy " + i + "'" + (dir / "big") + "' ::/BIG.DAT");
  Must("mmd " + i + "::/DIR");
  WriteFile(dir / "text", "hello\n");
  Must("mcopy " + i + "'" + (dir / "text") + "' ::/DIR/A.TXT");
  std::string before = ReadBinary(image);
  for (const char* suffix : {"@1", ""}) {
    RunResult run = RunOn(image + suffix, {"H+", "A:\\DIR\\*.*"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n") << suffix;
  }
  EXPECT_TRUE(ReadBinary(image) == before) << "the image changed";
}

struct Dos1Case {
  const char* Name;
  int Kilobytes, SectorsPerCluster, FatSectors, RootEntries;
  std::uint8_t Media;
};
constexpr Dos1Case Dos1Cases[] = {
    {"160 KB", 160, 1, 1, 64, 0xFE},
    {"180 KB", 180, 1, 2, 64, 0xFC},
    {"320 KB", 320, 2, 1, 112, 0xFF},
    {"360 KB", 360, 2, 2, 112, 0xFD},
};

// A DOS 1.x floppy of the case's size, filled by mtools, as DOS 1.x wrote it: without a BPB,
// the FAT's first byte the media byte. The BPB that was taken out goes to bpb.
std::string MakeDos1Floppy(const TempDir& dir, const Dos1Case& c, std::string* bpb = nullptr) {
  std::string image = dir / "made.img";
  char media[8];
  std::snprintf(media, sizeof media, "0x%02X", c.Media);
  Must("rm -f '" + image + "' && mkfs.fat -C -F 12 -S 512 -R 1 -f 2 -s " + std::to_string(c.SectorsPerCluster) +
       " -r " + std::to_string(c.RootEntries) + " -M " + media + " '" + image + "' " + std::to_string(c.Kilobytes));
  Fill(image, dir);
  std::string bytes = ReadBinary(image);
  EXPECT_EQ(Le(bytes, 22, 2), static_cast<std::uint32_t>(c.FatSectors)) << "mkfs.fat chose another FAT size";
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(c.Kilobytes) * 1024);
  if (bpb != nullptr) *bpb = bytes.substr(11, 51);
  bytes.replace(11, 51, std::string(51, '\0'));
  return bytes;
}

TEST(FatDiskTest, Dos1FloppiesWithoutBpb) {
  for (const Dos1Case& c : Dos1Cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::string image = dir / "floppy.img";
    std::string bpb;
    std::string bytes = MakeDos1Floppy(dir, c, &bpb);
    if (HasFatalFailure() || HasFailure()) return;
    WriteFile(image, bytes);
    EXPECT_EQ(RunOn(image, {"A:*.*"}).Err, Banner + "NOTES.TXT  Archive\r\nWORK\r\n2 files read\r\n");
    RunResult run = RunOn(image, {"R-", "H-", "A+", "12/25/90", "13:45:30", "A:\\WORK\\*.*"});
    EXPECT_EQ(run.Err, Banner + WorkListing + "6 files read\r\n");
    std::string after = ReadBinary(image);
    std::size_t root = static_cast<std::size_t>(1 + 2 * c.FatSectors) * 512;
    EXPECT_EQ(ExpectOnlyEntryBytes(bytes, after, root, after.size()).size(), 3u);
    // With the BPB put back, mtools and fsck.fat read what the run left.
    after.replace(11, 51, bpb);
    WriteFile(dir / "check.img", after);
    EXPECT_EQ(Mattrib(dir / "check.img", "::/WORK/A.TXT"), "A");
    EXPECT_EQ(Mattrib(dir / "check.img", "::/WORK/B.TXT"), "AS");
    Must("fsck.fat -n '" + (dir / "check.img") + "'");
  }
}

// Files of a DOS 1.x floppy's size whose byte 512 is that size's media byte, which the size
// and the media byte alone would take for a floppy: random data, random data that goes part
// of the way (the FAT's FFh FFh, two equal FAT copies), and real floppies with one thing
// wrong. None is a volume: each is listed as empty and stays byte for byte as it was after
// H+ and a date.
TEST(FatDiskTest, Dos1LookalikesAreNotVolumes) {
  REQUIRE_TOOLS("mkfs.fat", "mcopy", "mattrib", "mmd");
  struct Lookalike {
    std::string Name;
    std::string Bytes;
  };
  std::vector<Lookalike> files;
  std::mt19937_64 random(28);
  auto randomFile = [&](const Dos1Case& c) {
    std::string bytes(static_cast<std::size_t>(c.Kilobytes) * 1024, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    bytes[512] = static_cast<char>(c.Media);
    return bytes;
  };
  TempDir dir;
  for (const Dos1Case& c : Dos1Cases) {
    std::size_t fatBytes = static_cast<std::size_t>(c.FatSectors) * 512;
    for (int n = 0; n < 4; ++n) files.push_back({std::string(c.Name) + " random " + std::to_string(n), randomFile(c)});
    std::string bytes = randomFile(c);
    bytes[513] = bytes[514] = '\xFF';
    files.push_back({std::string(c.Name) + " random, FAT starts right", bytes});
    std::copy_n(bytes.begin() + 512, fatBytes, bytes.begin() + 512 + static_cast<std::ptrdiff_t>(fatBytes));
    bytes[512 + 2 * fatBytes] = 'X';  // a root that is not empty
    files.push_back({std::string(c.Name) + " random, FAT copies equal", bytes});

    std::string floppy = MakeDos1Floppy(dir, c);
    ASSERT_FALSE(HasFailure());
    std::size_t root = 512 + 2 * fatBytes;
    std::size_t notes = root;  // the first entry is NOTES.TXT
    ASSERT_EQ(floppy.substr(notes, 11), "NOTES   TXT");
    auto variant = [&](const char* what, auto change) {
      std::string b = floppy;
      change(b);
      files.push_back({std::string(c.Name) + " floppy, " + what, b});
    };
    variant("FAT copies differ", [&](std::string& b) { b[512 + fatBytes + 5] ^= 0x01; });
    variant("FAT without FFh FFh", [&](std::string& b) { b[514] = b[514 + static_cast<std::ptrdiff_t>(fatBytes)] = '\xF0'; });
    variant("an attribute bit DOS lacks", [&](std::string& b) { b[notes + 11] |= 0x40; });
    variant("a control character in a name", [&](std::string& b) { b[notes + 2] = 0x07; });
    variant("a first cluster past the volume", [&](std::string& b) { b[notes + 26] = b[notes + 27] = '\x7F'; });
    variant("a file larger than the volume", [&](std::string& b) { b[notes + 31] = 0x10; });
    variant("one sector longer", [&](std::string& b) { b += std::string(512, '\0'); });
  }
  for (const Lookalike& file : files) {
    SCOPED_TRACE(file.Name);
    std::string image = dir / "data.bin";
    WriteFile(image, file.Bytes);
    RunResult run = RunOn(image, {"H+", "12/25/90", "A:\\*.*"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n");
    EXPECT_TRUE(ReadBinary(image) == file.Bytes) << "the file changed";
  }
}

// mformat writes an MBR entry into the boot sector of the volumes it makes, from sector 0 over
// the whole disk (as the kernel reads it, partition 1 is the whole disk): the volume is the drive.
TEST(FatDiskTest, VolumesMadeByMformat) {
  REQUIRE_TOOLS("mformat", "mcopy", "mattrib");
  for (const char* geometry : {"-f 1440", "-T 131072 -h 16 -s 32"}) {
    SCOPED_TRACE(geometry);
    TempDir dir;
    std::string image = dir / "made.img";
    Must("mformat -C -i '" + image + "' " + geometry + " ::");
    WriteFile(dir / "text", "hello\n");
    Must("mcopy -i '" + image + "' '" + (dir / "text") + "' ::/NOTES.TXT");
    std::string before = ReadBinary(image);
    ASSERT_EQ(before.substr(446 + 8, 4), std::string(4, '\0')) << "mformat's entry starts elsewhere";
    ASSERT_NE(Le(before, 446 + 12, 4), 0u) << "mformat wrote no entry: nothing to show";
    RunResult run = RunOn(image, {"H+", "12/25/90", "A:\\*.*"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
    EXPECT_EQ(ExpectOnlyEntryBytes(before, ReadBinary(image), 0, before.size()).size(), 1u);
    EXPECT_EQ(Mattrib(image, "::/NOTES.TXT"), "AH");
  }
}

// Files that hold no volume a back end reads, whatever their tables point at: each stays byte
// for byte as it was after H+ and a date, with and without a partition number, and the run
// lists nothing. Random and zero files (shorter than a sector too), tables over random bytes
// (partitions from sector 1, overlapping, past the disk's end; a chain of extended boot records
// through every sector; GPT entries over its own tables and past the disk), and volumes of other
// kinds made by their tools.
TEST(FatDiskTest, DisksThatHoldNoVolumeStayAsTheyWere) {
  REQUIRE_TOOLS("mkfs.ntfs", "mkfs.ext4", "mkswap");
  std::mt19937_64 random(20);
  auto bytesOf = [&](std::size_t size) {
    std::string b(size, '\0');
    for (char& c : b) c = static_cast<char>(random() & 0xFF);
    return b;
  };
  auto put = [](std::string& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  auto entry = [&](std::string& b, std::size_t lba, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::size_t at = lba * 512 + 446 + static_cast<std::size_t>(slot) * 16;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, '\0');
    b[at + 4] = static_cast<char>(type);
    put(b, at + 8, first, 4);
    put(b, at + 12, count, 4);
    b[lba * 512 + 510] = '\x55';
    b[lba * 512 + 511] = '\xAA';
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t size : {1, 100, 511, 512, 513, 4096, 1 << 20}) files.push_back({"random, " + std::to_string(size), bytesOf(size)});
  for (std::size_t size : {512, 1 << 20}) files.push_back({"zeros, " + std::to_string(size), std::string(size, '\0')});
  {
    std::string b = bytesOf(4 << 20);
    entry(b, 0, 0, 0x06, 1, 100);
    entry(b, 0, 1, 0x0C, 50, 8000);
    entry(b, 0, 2, 0x0E, 8000, 100000);
    entry(b, 0, 3, 0x01, 9000, 10);
    files.push_back({"an MBR over random bytes", b});
  }
  {
    std::string b = bytesOf(2 << 20);
    entry(b, 0, 0, 0x05, 1, 4095);
    for (std::uint32_t lba = 1; lba < 4096; ++lba) {
      for (int slot : {2, 3}) entry(b, lba, slot, 0, 0, 0);
      entry(b, lba, 0, 0x06, 1, 1);
      entry(b, lba, 1, 0x05, lba, 1);
    }
    files.push_back({"a chain of extended boot records through every sector", b});
  }
  {
    const std::size_t sectors = 8192;
    std::string b = bytesOf(sectors * 512);
    for (int slot = 1; slot < 4; ++slot) entry(b, 0, slot, 0, 0, 0);
    entry(b, 0, 0, 0xEE, 1, sectors - 1);
    const std::string basic = "\xA2\xA0\xD0\xEB\xE5\xB9\x33\x44\x87\xC0\x68\xB6\xB7\x26\x99\xC7";
    std::string array(128 * 128, '\0');
    const std::pair<std::uint64_t, std::uint64_t> places[] = {
        {34, 100}, {1, 33}, {0, ~std::uint64_t{0}}, {5000, 100000}, {std::uint64_t{1} << 63, ~std::uint64_t{0}}, {100, 50}};
    for (std::size_t i = 0; i < std::size(places); ++i) {
      array.replace(i * 128, 16, basic);
      put(array, i * 128 + 32, places[i].first, 8);
      put(array, i * 128 + 40, places[i].second, 8);
    }
    b.replace(1024, array.size(), array);
    std::string header(512, '\0');
    header.replace(0, 8, "EFI PART");
    put(header, 8, 0x10000, 4);
    put(header, 12, 92, 4);
    put(header, 24, 1, 8);
    put(header, 32, sectors - 1, 8);
    put(header, 40, 34, 8);
    put(header, 48, sectors - 34, 8);
    put(header, 72, 2, 8);
    put(header, 80, 128, 4);
    put(header, 84, 128, 4);
    auto crc = [](const std::string& text) {
      std::uint32_t c = 0xFFFFFFFF;
      for (unsigned char ch : text) {
        c ^= ch;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      return ~c;
    };
    put(header, 88, crc(array), 4);
    put(header, 16, crc(header.substr(0, 92)), 4);
    b.replace(512, 512, header);
    files.push_back({"a GPT over random bytes", b});
  }
  TempDir dir;
  for (const char* maker : {"mkfs.ntfs -q -F -f IMAGE", "mkfs.ext4 -q -F IMAGE", "mkswap -q IMAGE"}) {
    std::string image = dir / "made.img", command = maker;
    command.replace(command.find("IMAGE"), 5, "'" + image + "'");
    Must("rm -f '" + image + "' && truncate -s 8M '" + image + "' && " + command + " >/dev/null 2>&1");
    files.push_back({maker, ReadBinary(image)});
  }
  for (const auto& [name, bytes] : files) {
    std::string image = dir / "disk.img";
    WriteFile(image, bytes);
    for (std::string suffix : {"", "@1", "@2", "@3", "@4", "@5", "@6", "@7"}) {
      SCOPED_TRACE(name + suffix);
      RunResult run = RunOn(image + suffix, {"H+", "12/25/90", "A:\\*.*"});
      EXPECT_EQ(run.Status, 2);
      EXPECT_EQ(run.Err, Banner + "0 files read\r\n");
      EXPECT_TRUE(ReadBinary(image) == bytes) << "the file changed";
    }
  }
}

// The image is cut short in the middle of the directory that the run is changing, while the
// run waits for its terminal: no SIGBUS, status 1 (the entries past the cut get no change), the
// image not made long again, and every byte that is left is as it was but for the asked changes.
TEST(FatDiskTest, ImageCutShortUnderTheRun) {
  TempDir dir;
  std::string image = dir / "many.img";
  Must(std::string(MAKE_FAT_IMAGE) + " '" + image + "' 65533 clear");
  std::string before = ReadBinary(image);
  std::size_t sector = Le(before, 11, 2);
  std::size_t data = (Le(before, 14, 2) + Le(before, 16, 1) * Le(before, 36, 4)) * sector;
  std::size_t many = data + (Le(before, 44, 4) + 1 - 2) * sector;  // make_fat_image puts it there
  std::size_t cut = many + 32768 * 32 + 100;
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = image;
  PtyRun run = RunOnPty({"A+", "12/25/90", "A:\\MANY\\*.*"}, options, "", 20000,
                        [&] { ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(cut)), 0); });
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Screen.find("65535 files read"), std::string::npos);
  std::string after = ReadBinary(image);
  ASSERT_EQ(after.size(), cut);
  std::set<std::size_t> changed = ExpectOnlyEntryBytes(before.substr(0, cut), after, many, cut);
  EXPECT_GT(changed.size(), 0u);
}

// A loop device over the image, held open exclusively by the test: neither the device nor
// the image file behind it is a drive while it is there.
TEST(FatDiskTest, ImageServedByALoopDevice) {
  TempDir dir;
  std::string image = dir / "disk.img";
  Must("mkfs.fat -C -F 16 '" + image + "' 16384");
  Fill(image, dir);
  int status = 0;
  std::string device = Shell("losetup -f --show '" + image + "'", &status);
  if (status != 0) SKIP_OR_FAIL("no loop devices here: " + device);
  device.erase(device.find_last_not_of('\n') + 1);
  int held = open(device.c_str(), O_RDONLY | O_EXCL);
  EXPECT_GE(held, 0) << device;
  std::string before = ReadBinary(image);
  for (const std::string& drive : {device, image}) {
    RunResult run = RunOn(drive, {"R+", "12/25/90", "A:\\WORK\\*.*"});
    // A disk in use cannot be searched.
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n") << drive;
  }
  EXPECT_TRUE(ReadBinary(image) == before) << "the image changed";
  if (held >= 0) close(held);
  Must("losetup -d '" + device + "'");
  // Detached, the image is a drive again.
  for (int wait = 0; wait < 50 && !Shell("losetup -j '" + image + "'").empty(); ++wait) usleep(100000);
  EXPECT_EQ(RunOn(image, {"A:\\WORK\\*.*"}).Err, Banner + WorkListing + "6 files read\r\n");
}

// A second loop device over an image that a first one serves, or that another program has
// locked, is not ready either: its writes would go under the first device's cache (and under
// whatever is mounted on it; the kernel here mounts no FAT, exFAT-FUSE is the exFAT test's),
// and O_EXCL on it succeeds all the same. Nothing is written; with the image free, the same
// device is a drive and takes the change.
TEST(FatDiskTest, LoopDeviceOverAnImageHeldElsewhereIsNotReady) {
  REQUIRE_TOOLS("losetup", "mkfs.fat", "mattrib");
  TempDir dir;
  std::string image = dir / "disk.img";
  Must("mkfs.fat -C -F 16 '" + image + "' 16384");
  Fill(image, dir);
  const std::string before = ReadBinary(image);
  std::string device = AttachLoop(image);
  if (device.empty()) SKIP_OR_FAIL("no loop device could be attached");
  // Each way the image is held, by what the test process holds until it lets go.
  auto loopOver = [&](std::uint64_t offset, std::uint64_t size) {
    std::string other = AttachLoop(image, offset, size);
    EXPECT_FALSE(other.empty());
    return std::function<void()>([other] { EXPECT_TRUE(DetachLoop(other)); });
  };
  struct Case {
    const char* Name;
    std::function<std::function<void()>()> Hold;
  } cases[] = {
      {"a second loop device", [&] { return loopOver(0, 0); }},
      {"a loop device over a stretch of it", [&] { return loopOver(4096, 8192); }},
      {"a shared flock lock", [&] {
         int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
         return std::function<void()>([fd] { close(fd); });
       }},
      {"an fcntl read lock on a byte (QEMU's kind)", [&] {
         int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         lock.l_start = 100;
         lock.l_len = 1;
         EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
         return std::function<void()>([fd] { close(fd); });
       }},
      {"a process-owned fcntl write lock", [&] {
         int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0);
         return std::function<void()>([fd] { close(fd); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::function<void()> release = c.Hold();
    RunResult run = RunOn(device, {"R+", "H+", "12/25/90", "A:\\WORK\\*.*"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + "0 files read\r\n");
    release();
    EXPECT_TRUE(ReadBinary(image) == before) << "the image changed";
  }
  // Free again, the device is the drive.
  RunResult run = RunOn(device, {"H+", "A:\\WORK\\C.DOC"});
  EXPECT_EQ(run.Err, Banner + "C.DOC  None\r\n1 files read\r\n");
  EXPECT_TRUE(DetachLoop(device));
  EXPECT_EQ(Mattrib(image, "::/WORK/C.DOC"), "H");
}

}  // namespace

// Another program copies a new image over the one a run holds, in place (the same inode, as
// cp does), while the run waits for its terminal with changes held back that it read from the
// old image. Whatever the run held or goes on to change, the new image stays byte for byte
// as copied: not one of the old image's entries comes back, and none of the new image's
// entries, which are not the ones listed, is changed.
TEST(DiskImageTest, ImageReplacedInPlaceUnderTheRun) {
  struct Case {
    const char* Name;
    const char* Maker;
    const char* Files;
  };
  const Case cases[] = {{"FAT32", MAKE_FAT_IMAGE, "65533"}, {"exFAT", MAKE_EXFAT_IMAGE, "20000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::string image = dir / "held.img", replacement = dir / "new.img";
    // The same volume, but for the archive bit of every file.
    Must(std::string(c.Maker) + " '" + image + "' " + c.Files + " clear");
    Must(std::string(c.Maker) + " '" + replacement + "' " + c.Files);
    std::string copied = ReadBinary(replacement);
    ASSERT_EQ(copied.size(), ReadBinary(image).size());
    RunOptions options;
    options.Env["QUILLO_DRIVE_A"] = image;
    PtyRun run = RunOnPty({"A+", "12/25/90", "A:\\MANY\\*.*"}, options, "", 20000,
                          [&] { Must("cp '" + replacement + "' '" + image + "'"); });
    EXPECT_NE(run.Screen.find(std::string(" files read")), std::string::npos) << run.Screen.substr(0, 200);
    std::string after = ReadBinary(image);
    ASSERT_EQ(after.size(), copied.size());
    std::size_t differing = 0, first = 0;
    for (std::size_t at = 0; at < after.size(); ++at)
      if (after[at] != copied[at] && differing++ == 0) first = at;
    EXPECT_EQ(differing, 0u) << "bytes differ from the copied image, the first at offset " << first;
  }
}

// The offsets and lengths of the pread calls that strace saw the built program make in a run
// of the arguments on drive A.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ReadsOfRun(const TempDir& dir, const std::string& drive,
                                                                 const std::vector<std::string>& arguments) {
  // LeakSanitizer cannot run under ptrace: the ASan build is traced without it.
  std::string trace = dir / "reads.trace";
  std::string command = "ASAN_OPTIONS=detect_leaks=0 QUILLO_DRIVE_A='" + drive + "' setsid -w strace -qq -o '" + trace +
                        "' -e trace=pread64 '" + QuilloPath() + "'";
  for (const std::string& a : arguments) command += " '" + a + "'";
  EXPECT_EQ(ExitStatus(command), 0) << command;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  std::istringstream lines(ReadBinary(trace));
  for (std::string line; std::getline(lines, line);) {
    // pread64(3, "..."..., 512, 0) = 512
    std::size_t close = line.rfind(") = ");
    std::size_t comma = line.rfind(", ", close);
    std::size_t before = line.rfind(", ", comma - 1);
    if (line.rfind("pread64(", 0) != 0 || close == std::string::npos || comma == std::string::npos || before == std::string::npos)
      continue;
    reads.push_back({std::stoull(line.substr(comma + 2, close - comma - 2)), std::stoull(line.substr(before + 2, comma - before - 2))});
  }
  return reads;
}

// The partition table, the probes of the back ends and the drive all look at the volume's
// first sector: a run reads it from the disk once, whatever volume it is and wherever it stands.
TEST(DiskImageTest, EachRunReadsTheBootSectorOnce) {
  REQUIRE_TOOLS("strace");
  TempDir dir;
  struct Case {
    std::string Name, Drive;
    std::uint64_t VolumeAt;
  };
  std::vector<Case> cases;
  std::string fat = dir / "fat.img", exfat = dir / "exfat.img";
  Must(std::string(MAKE_FAT_IMAGE) + " '" + fat + "' 300");
  Must(std::string(MAKE_EXFAT_IMAGE) + " '" + exfat + "' 300");
  cases.push_back({"FAT32", fat, 0});
  cases.push_back({"exFAT", exfat, 0});
  Disk disk = MakeDisk(dir, GptScript, {{2, 32}});
  cases.push_back({"FAT32 in a GPT partition", disk.Image + "@2", disk.Table.at(2).first * 512});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto reads = ReadsOfRun(dir, c.Drive, {"A+", "12/25/90", "A:\\*.*"});
    int boot = 0;
    for (auto [at, length] : reads) boot += at <= c.VolumeAt && c.VolumeAt < at + length;
    EXPECT_EQ(boot, 1) << reads.size() << " reads in all";
    EXPECT_NE(ReadBinary(dir / "reads.trace").find("pread64"), std::string::npos);
  }
}
