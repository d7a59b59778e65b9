// The whole program on a disk image of each format it reads, FAT12, FAT16, FAT32 and exFAT,
// through one table: the cases that every disk back end must answer alike are written once
// and run on each. Each image holds a directory \MANY whose first cluster its entries fill
// exactly, with no end mark, so that a chain that comes back to that cluster is followed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "exfat_layout.h"
#include "le_fields.h"
#include "support.h"

using namespace quillo::test;

namespace {

struct Format {
  const char* Name;
  int FatBits;  // 12, 16 or 32; 0 for exFAT
};

void PrintTo(const Format& f, std::ostream* out) { *out << f.Name; }

class DiskFormatsTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    image = dir / "disk.img";
    if (GetParam().FatBits == 0) {
      REQUIRE_TOOLS("mkfs.exfat", "fsck.exfat");
      // 42 sets of three entries and two free entries fill a 4096-byte cluster.
      ASSERT_EQ(ExitStatus(std::string(MAKE_EXFAT_IMAGE) + " '" + image + "' 42"), 0);
    } else {
      REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mmd", "mcopy");
      // One 512-byte sector a cluster: ".", ".." and 14 files fill the directory's first cluster.
      const std::string sizes = GetParam().FatBits == 12 ? "1440" : GetParam().FatBits == 16 ? "16384" : "40000";
      std::string script = "mkfs.fat -C -F " + std::to_string(GetParam().FatBits) + " -s 1 '" + image + "' " + sizes +
                           " >/dev/null && : > '" + (dir / "empty") + "' && mmd -i '" + image + "' ::/MANY";
      for (int i = 1; i <= 14; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07d.TXT", i);
        script += " && mcopy -i '" + image + "' '" + (dir / "empty") + "' ::/MANY/" + name;
      }
      int status = 0;
      std::string output = Shell(script, &status);
      ASSERT_EQ(status, 0) << output;
    }
  }

  RunResult Run(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.Env["QUILLO_DRIVE_X"] = image;
    options.Env["TZ"] = "UTC0";
    return RunQuillo(arguments, options);
  }

  // Makes the chain of \MANY come back to its own first cluster.
  void LoopTheDirectory() {
    std::string bytes = ReadBinary(image);
    if (GetParam().FatBits == 0) {
      std::uint64_t sector = std::uint64_t{1} << static_cast<unsigned char>(bytes[exfat::BytesPerSectorShift]);
      std::uint64_t clusterBytes = sector << static_cast<unsigned char>(bytes[exfat::SectorsPerClusterShift]);
      ASSERT_EQ(clusterBytes, 4096u);
      std::size_t set = ExfatSetAt(bytes, "MANY");
      ASSERT_NE(set, std::string::npos);
      std::size_t stream = set + exfat::EntrySize;
      std::uint32_t first = Le(bytes, stream + exfat::FirstCluster, 4);
      std::uint64_t cluster = Le(bytes, exfat::ClusterHeapOffset, 4) * sector + (first - 2) * clusterBytes;
      // The two free entries at the cluster's end become entries not in use: no end mark.
      bytes[cluster + clusterBytes - 64] = bytes[cluster + clusterBytes - 32] = 0x05;
      bytes[stream + 1] = 0x01;                                    // its clusters are a FAT chain
      PutLe(bytes, stream + exfat::DataLength, std::uint64_t{1} << 28, 8);  // and 256 MB long
      PutLe(bytes, set + exfat::SetChecksumField, ExfatSetChecksum(ExfatSet(bytes, set)), 2);
      PutLe(bytes, Le(bytes, exfat::FatOffset, 4) * sector + 4 * std::uint64_t{first}, first, 4);
    } else {
      std::size_t entry = 0;
      for (std::size_t at = bytes.find("MANY       \x10"); at != std::string::npos; at = bytes.find("MANY       \x10", at + 1))
        if (at % 32 == 0) entry = at;
      ASSERT_NE(entry, 0u) << "no \\MANY entry";
      std::uint32_t first = Le(bytes, entry + 26, 2) | (GetParam().FatBits == 32 ? Le(bytes, entry + 20, 2) << 16 : 0);
      std::size_t fat = std::size_t{Le(bytes, 14, 2)} * Le(bytes, 11, 2);
      if (GetParam().FatBits == 12) {
        std::size_t at = fat + first * 3 / 2;
        std::uint32_t pair = Le(bytes, at, 2);
        pair = first % 2 == 0 ? (pair & 0xF000) | first : (pair & 0x000F) | first << 4;
        PutLe(bytes, at, pair, 2);
      } else {
        PutLe(bytes, fat + first * (GetParam().FatBits / 8), first, GetParam().FatBits / 8);
      }
    }
    WriteFile(image, bytes);
  }

  TempDir dir;
  std::string image;
};

// Without write permission the image is a write-protected disk: listed as it is, and never
// written, where the same run on a writable image changes it.
TEST_P(DiskFormatsTest, AWriteProtectedImageIsListedAndKept) {
  const std::vector<std::string> change = {"A-", "H+", "12/25/90", "X:\\MANY\\*.*"};
  std::string pristine = ReadBinary(image);
  RunResult listing = Run({"X:\\MANY\\*.*"});
  ASSERT_EQ(listing.Status, 0);
  ASSERT_NE(listing.Err.find("F0000001.TXT  Archive\r\n"), std::string::npos) << listing.Err;

  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  RunResult run = Run(change);
  // The changes were asked for and not made: status 1, and the screen as for any run.
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, listing.Err);
  EXPECT_TRUE(ReadBinary(image) == pristine) << "the write-protected image changed";

  ASSERT_EQ(chmod(image.c_str(), 0644), 0);
  EXPECT_EQ(Run(change).Status, 0);
  EXPECT_FALSE(ReadBinary(image) == pristine) << "the run changes a writable image";
}

// A directory whose chain comes back to its first cluster, full and without an end mark: each
// entry is listed once, as on the image before its chain looped.
TEST_P(DiskFormatsTest, ADirectoryChainThatLoopsIsReadOnce) {
  RunResult before = Run({"X:\\MANY\\*.*"});
  ASSERT_EQ(before.Status, 0);
  std::size_t files = GetParam().FatBits == 0 ? 44 : 16;
  ASSERT_NE(before.Err.find("\r\n" + std::to_string(files) + " files read\r\n"), std::string::npos) << before.Err;
  // The volume's own checker finds it clean, and sees the damage once it is made.
  std::string fsck = (GetParam().FatBits == 0 ? "fsck.exfat -n '" : "fsck.fat -n '") + image + "'";
  ASSERT_EQ(ExitStatus(fsck), 0);
  LoopTheDirectory();
  EXPECT_NE(ExitStatus(fsck), 0) << "the chain was not made to loop";
  RunResult run = Run({"X:\\MANY\\*.*"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, before.Err);
}

INSTANTIATE_TEST_SUITE_P(Formats, DiskFormatsTest,
                         ::testing::Values(Format{"fat12", 12}, Format{"fat16", 16}, Format{"fat32", 32},
                                           Format{"exfat", 0}),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(p.param.Name); });

}  // namespace
