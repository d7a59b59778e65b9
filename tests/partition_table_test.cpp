// The partition tables: disks built here in memory, byte by byte, and real ones made by sfdisk
// and read back through an image file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "medium.h"
#include "partition_table.h"
#include "support.h"

using namespace quillo::platform;
using quillo::test::Shell;
using quillo::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& b, std::uint64_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One 16-byte entry of the record (MBR or EBR) at sector lba.
void PutEntry(Bytes& b, std::uint64_t lba, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
  std::uint64_t at = lba * 512 + 446 + static_cast<std::uint64_t>(slot) * 16;
  b[at + 4] = type;
  Put(b, at + 8, first, 4);
  Put(b, at + 12, count, 4);
  b[lba * 512 + 510] = 0x55;
  b[lba * 512 + 511] = 0xAA;
}

constexpr std::uint8_t EfiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr std::uint8_t BasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr std::uint8_t LinuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                        0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

struct GptEntry {
  int Index;  // from 0
  const std::uint8_t* Type;
  std::uint64_t First, Last;
};

// A GPT with its protective MBR: the primary header at LBA 1 and its array at LBA 2, the
// backup array before the backup header in the disk's last sector.
void PutGpt(Bytes& b, std::uint32_t sector, const std::vector<GptEntry>& entries, std::uint32_t count = 128,
            std::uint32_t entrySize = 128) {
  std::uint64_t sectors = b.size() / sector;
  PutEntry(b, 0, 0, 0xEE, 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFF)));
  // The array as the header describes it, cut short where that is absurd (a reader must
  // refuse it before it reads so much).
  Bytes array(std::min<std::uint64_t>(std::uint64_t{count} * entrySize, b.size() / 4));
  for (const GptEntry& e : entries) {
    std::copy_n(e.Type, 16, array.begin() + e.Index * entrySize);
    Put(array, e.Index * entrySize + 32, e.First, 8);
    Put(array, e.Index * entrySize + 40, e.Last, 8);
  }
  std::uint64_t arraySectors = (array.size() + sector - 1) / sector;
  for (bool primary : {true, false}) {
    std::uint64_t lba = primary ? 1 : sectors - 1;
    std::uint64_t arrayLba = primary ? 2 : sectors - 1 - arraySectors;
    std::copy(array.begin(), array.end(), b.begin() + static_cast<std::ptrdiff_t>(arrayLba * sector));
    Bytes header(92);
    std::copy_n("EFI PART", 8, header.begin());
    Put(header, 8, 0x00010000, 4);
    Put(header, 12, 92, 4);
    Put(header, 24, lba, 8);
    Put(header, 32, primary ? sectors - 1 : 1, 8);
    Put(header, 40, 2 + arraySectors, 8);
    Put(header, 48, sectors - 2 - arraySectors, 8);
    Put(header, 72, arrayLba, 8);
    Put(header, 80, count, 4);
    Put(header, 84, entrySize, 4);
    Put(header, 88, Crc32(array), 4);
    Put(header, 16, Crc32(header), 4);
    std::copy(header.begin(), header.end(), b.begin() + static_cast<std::ptrdiff_t>(lba * sector));
  }
}

// Changes a field of the GPT header at sector lba (of 512 bytes) and makes its CRC anew, so that
// only what the field says is wrong with it.
void Reseal(Bytes& b, std::uint64_t lba, std::size_t field, std::uint64_t value, int width) {
  std::uint64_t at = lba * 512;
  Put(b, at + field, value, width);
  Put(b, at + 16, 0, 4);
  Put(b, at + 16, Crc32(std::span(b).subspan(at, 92)), 4);
}

// "number@first+count,...", in sectors of 512 bytes, followed by the kinds of volume its type
// may hold: F FAT, X exFAT, N NTFS.
std::string Describe(const PartitionTable& table, std::uint32_t sector = 512) {
  std::string text;
  for (const Partition& p : table.Partitions)
    text += std::to_string(p.Number) + "@" + std::to_string(p.Offset / sector) + "+" +
            std::to_string(p.Length / sector) + (p.Holds & FatVolume ? "F" : "") + (p.Holds & ExFatVolume ? "X" : "") +
            (p.Holds & NtfsVolume ? "N" : "") + " ";
  return text;
}

// "number@first+count ..." alone, in sectors of 512 bytes, as sfdisk and partx give them.
std::string Places(const PartitionTable& table) {
  std::string text;
  for (const Partition& p : table.Partitions)
    text += std::to_string(p.Number) + "@" + std::to_string(p.Offset / 512) + "+" + std::to_string(p.Length / 512) + " ";
  return text;
}

TEST(PartitionTableTest, Crc32OfTheCheckString) {
  std::string check = "123456789";
  EXPECT_EQ(Crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
}

TEST(PartitionTableTest, BuiltInMemory) {
  constexpr std::uint64_t Sectors = 8192;
  struct Case {
    const char* Name;
    void (*Build)(Bytes&);
    PartitionScheme Scheme;
    std::string Partitions;
    std::uint32_t SectorSize = 512;
  } cases[] = {
      {"no signature", [](Bytes&) {}, PartitionScheme::None, ""},
      {"a boot sector's status bytes", [](Bytes& b) { PutEntry(b, 0, 0, 0x06, 64, 100); b[446] = 0x12; },
       PartitionScheme::None, ""},
      {"primaries by slot, hidden FAT types, empty slots skipped",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x0C, 64, 100);
         PutEntry(b, 0, 2, 0x83, 200, 50);
         PutEntry(b, 0, 3, 0x16, 300, 10);
         PutEntry(b, 0, 1, 0x07, 400, 0);  // no sectors: no partition
       },
       PartitionScheme::Mbr, "1@64+100F 3@200+50 4@300+10F "},
      {"07h and its hidden 17h hold exFAT or NTFS, not FAT",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x07, 64, 100);
         PutEntry(b, 0, 1, 0x17, 200, 100);
       },
       PartitionScheme::Mbr, "1@64+100XN 2@200+100XN "},
      {"cut to the disk, none past it",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x06, 8000, 1000);
         PutEntry(b, 0, 1, 0x06, 9000, 10);
       },
       PartitionScheme::Mbr, "1@8000+192F "},
      {"two logical partitions in chain order",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x01, 64, 100);
         PutEntry(b, 0, 1, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x0E, 63, 500);       // relative to this record
         PutEntry(b, 1000, 1, 0x05, 1000, 1000);    // relative to the extended partition
         PutEntry(b, 2000, 0, 0x83, 63, 200);
       },
       PartitionScheme::Mbr, "1@64+100F 2@1000+3000 5@1063+500F 6@2063+200 "},
      {"a chain that loops back to its first record ends there",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x0F, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 500, 100);
         PutEntry(b, 1500, 0, 0x06, 63, 100);
         PutEntry(b, 1500, 1, 0x05, 0, 100);
       },
       PartitionScheme::Mbr, "1@1000+3000 5@1063+100F 6@1563+100F "},
      // The kernel reads the loop again and numbers 1063 7, libblkid gives 7 to the second
      // extended partition's logical partition: neither is numbered.
      {"after a loop no later extended partition is numbered",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x0F, 1000, 2000);
         PutEntry(b, 0, 1, 0x05, 4000, 1000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 500, 100);
         PutEntry(b, 1500, 0, 0x06, 63, 100);
         PutEntry(b, 1500, 1, 0x05, 0, 100);
         PutEntry(b, 4000, 0, 0x06, 63, 100);
       },
       PartitionScheme::Mbr, "1@1000+2000 2@4000+1000 5@1063+100F 6@1563+100F "},
      {"a record that links to itself",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x85, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 0, 3000);
       },
       PartitionScheme::Mbr, "1@1000+3000 5@1063+100F "},
      {"a link outside the extended partition ends the chain",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 1000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 1500, 100);   // 2500: past the extended partition
         PutEntry(b, 2500, 0, 0x06, 63, 100);
       },
       PartitionScheme::Mbr, "1@1000+1000 5@1063+100F "},
      {"a record without its signature ends the chain",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 2000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 500, 100);
         PutEntry(b, 1500, 0, 0x06, 63, 100);
         b[1500 * 512 + 510] = 0;
       },
       PartitionScheme::Mbr, "1@1000+2000 5@1063+100F "},
      {"GPT: numbered by index, kinds by type GUID",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}, {2, LinuxData, 4096, 6143}, {3, BasicData, 6144, 7167}});
       },
       PartitionScheme::Gpt, "1@2048+2048F 3@4096+2048 4@6144+1024FXN "},
      {"GPT: a damaged primary header, the backup serves",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         b[512 + 40] ^= 1;
       },
       PartitionScheme::Gpt, "1@2048+2048F "},
      {"GPT: a damaged primary entry array, the backup serves",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         b[2 * 512 + 32] ^= 1;
       },
       PartitionScheme::Gpt, "1@2048+2048F "},
      {"GPT: both headers damaged",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         b[512 + 40] ^= 1;
         b[(Sectors - 1) * 512 + 40] ^= 1;
       },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: both entry arrays damaged",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         b[2 * 512] ^= 1;
         b[(Sectors - 33) * 512] ^= 1;
       },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: an absurd entry count, its CRCs right",
       [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}, 0x10000000, 128); },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: an array of 8 MiB, its CRCs right",
       [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}, 65536, 128); },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: an entry size that is no power of two",
       [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}, 16, 200); },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: entries of 256 bytes", [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}, 16, 256); },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: a primary header that says 256 bytes, the backup serves",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         Reseal(b, 1, 84, 256, 4);
       },
       PartitionScheme::Gpt, "1@2048+2048F "},
      {"GPT: no entries", [](Bytes& b) { PutGpt(b, 512, {}, 0, 128); }, PartitionScheme::DamagedGpt, ""},
      {"GPT: a usable stretch past the disk's end",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         Reseal(b, 1, 48, Sectors, 8);
         Reseal(b, Sectors - 1, 48, Sectors, 8);
       },
       PartitionScheme::DamagedGpt, ""},
      {"GPT: a usable stretch that ends before it starts",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         Reseal(b, 1, 40, 5000, 8);
         Reseal(b, 1, 48, 4999, 8);
         Reseal(b, Sectors - 1, 40, 5000, 8);
         Reseal(b, Sectors - 1, 48, 4999, 8);
       },
       PartitionScheme::DamagedGpt, ""},
      // The kernel drops an entry that leaves the disk, libblkid one outside the usable stretch
      // (from LBA 34 to 8158 here), which may cover the tables: none is a partition.
      {"GPT: entries that end before they start, leave the disk or the usable stretch",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 4095, 2048}, {1, EfiSystem, 9000, 9999}, {2, EfiSystem, 6000, 9999},
                         {3, EfiSystem, 2, 100}, {4, EfiSystem, 8000, 8170}, {5, EfiSystem, 0, ~std::uint64_t{0}},
                         {6, EfiSystem, 34, 8158}});
       },
       PartitionScheme::Gpt, "7@34+8125F "},
      {"GPT on 4096-byte sectors",
       [](Bytes& b) { PutGpt(b, 4096, {{1, EfiSystem, 100, 199}}); },
       PartitionScheme::Gpt, "2@100+100F ", 4096},
  };
  for (const Case& c : cases) {
    Bytes bytes(Sectors * 512);
    c.Build(bytes);
    MemoryMedium disk(bytes, bytes.size());
    PartitionTable table;
    ASSERT_EQ(ReadPartitionTable(disk, table), Success) << c.Name;
    EXPECT_EQ(table.Scheme, c.Scheme) << c.Name;
    EXPECT_EQ(Describe(table, c.SectorSize), c.Partitions) << c.Name;
  }
}

// A mark for the probe below, where a boot sector's OEM name stands.
void Mark(Bytes& b, std::uint64_t lba, const char* text) {
  std::copy_n(text, 3, b.begin() + static_cast<std::ptrdiff_t>(lba * 512 + 3));
}

// The choice of the volume, with a probe that knows a stretch by the mark its first sector
// holds ("FAT", "EXF", or "BIG" for a FAT volume that claims more than its stretch) and takes
// a kind only where the stretch admits it.
TEST(PartitionTableTest, LocateVolumeChoosesTheStretch) {
  VolumeProbe probe = [](const Window& stretch, VolumeFormats admitted) {
    std::array<std::uint8_t, 6> head{};
    if (stretch.Read(0, head) != Success) return Recognition::Unreadable;
    std::string text(head.begin() + 3, head.end());
    if (text == "FAT" && (admitted & FatVolume)) return Recognition::Volume;
    if (text == "EXF" && (admitted & ExFatVolume)) return Recognition::Volume;
    if (text == "BIG" && (admitted & FatVolume)) return Recognition::Damaged;
    return Recognition::None;
  };
  struct Case {
    const char* Name;
    void (*Build)(Bytes&);
    std::uint32_t Number;
    DosError Result;
    std::uint64_t Sector;  // where the volume starts
  };
  Case cases[] = {
      {"a bare volume", [](Bytes& b) { Mark(b, 0, "FAT"); }, 0, Success, 0},
      // Partitioning tools leave the boot sector of the volume that was there before.
      {"a boot sector that is an MBR with partitions too: the table wins, as Linux reads it",
       [](Bytes& b) {
         Mark(b, 0, "FAT");
         PutEntry(b, 0, 0, 0x06, 64, 100);
         Mark(b, 64, "FAT");
       },
       0, Success, 64},
      {"the same with @1", [](Bytes& b) { Mark(b, 0, "FAT"); PutEntry(b, 0, 0, 0x06, 64, 100); Mark(b, 64, "FAT"); },
       1, Success, 64},
      {"a stale boot sector over partitions that hold no volume is none",
       [](Bytes& b) { Mark(b, 0, "FAT"); PutEntry(b, 0, 0, 0x83, 64, 100); }, 0, DriveNotReady, 0},
      {"a stale boot sector under a GPT's protective MBR is none",
       [](Bytes& b) { Mark(b, 0, "FAT"); PutEntry(b, 0, 0, 0xEE, 1, 1023); }, 0, DriveNotReady, 0},
      {"an MBR whose entries lie past the disk leaves the whole disk to its boot sector",
       [](Bytes& b) { Mark(b, 0, "FAT"); PutEntry(b, 0, 0, 0x06, 5000, 100); }, 0, Success, 0},
      // mformat writes one into the boot sector of every volume it makes.
      {"an entry from sector 0 over the whole disk leaves it to its boot sector",
       [](Bytes& b) { Mark(b, 0, "FAT"); PutEntry(b, 0, 0, 0x06, 0, 1024); b[446] = 0x80; }, 0, Success, 0},
      {"a damaged bare volume is the answer", [](Bytes& b) { Mark(b, 0, "BIG"); }, 0, DriveNotReady, 0},
      {"a damaged boot sector over a table is passed over",
       [](Bytes& b) { Mark(b, 0, "BIG"); PutEntry(b, 0, 0, 0x06, 64, 100); Mark(b, 64, "FAT"); }, 0, Success, 64},
      // Linux's device for an extended partition is its first 1 KiB; a volume whose boot sector
      // is the first record of the chain reaches into the logical partitions behind it.
      {"an extended partition is no volume, even where its first record is a boot sector",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 64, 900);
         Mark(b, 64, "FAT");
         PutEntry(b, 64, 0, 0x06, 0, 100);
         PutEntry(b, 64, 1, 0x05, 500, 100);
         PutEntry(b, 564, 0, 0x06, 1, 99);
       },
       1, DriveNotReady, 0},
      {"types that hold no volume are passed over, a damaged one too",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x83, 64, 100);
         Mark(b, 64, "FAT");
         PutEntry(b, 0, 1, 0x0C, 200, 100);
         Mark(b, 200, "BIG");
         PutEntry(b, 0, 2, 0x0E, 300, 100);
         Mark(b, 300, "FAT");
       },
       0, Success, 300},
      {"07h is offered to exFAT, not to FAT",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x07, 64, 100);
         Mark(b, 64, "FAT");
         PutEntry(b, 0, 1, 0x07, 200, 100);
         Mark(b, 200, "EXF");
       },
       0, Success, 200},
      {"with a number, any type and any kind", [](Bytes& b) { PutEntry(b, 0, 0, 0x83, 64, 100); Mark(b, 64, "EXF"); },
       1, Success, 64},
      {"a numbered partition that holds a damaged volume",
       [](Bytes& b) { PutEntry(b, 0, 0, 0x06, 64, 100); Mark(b, 64, "BIG"); }, 1, DriveNotReady, 0},
      {"a number with no partition", [](Bytes& b) { PutEntry(b, 0, 0, 0x06, 64, 100); Mark(b, 64, "FAT"); }, 2,
       DriveNotReady, 0},
      {"no volume anywhere", [](Bytes& b) { PutEntry(b, 0, 0, 0x06, 64, 100); }, 0, DriveNotReady, 0},
  };
  for (const Case& c : cases) {
    Bytes bytes(1024 * 512);
    c.Build(bytes);
    MemoryMedium disk(bytes, bytes.size());
    std::uint64_t offset = 99, length = 99;
    EXPECT_EQ(LocateVolume(disk, c.Number, probe, offset, length), c.Result) << c.Name;
    if (c.Result == Success) {
      EXPECT_EQ(offset, c.Sector * 512) << c.Name;
      EXPECT_EQ(length, c.Sector == 0 ? bytes.size() : 100u * 512) << c.Name;
    }
  }
}

// The partition table of a disk image, read through the medium a drive opens.
void ReadImageTable(const std::string& image, PartitionTable& table) {
  std::unique_ptr<Medium> disk;
  ASSERT_EQ(OpenImage(image, disk), Success);
  ASSERT_EQ(ReadPartitionTable(*disk, table), Success);
}

// The partitions partx (libblkid) finds on an image, as "number@first+count ".
std::string PartxPartitions(const std::string& image) {
  std::string text;
  std::istringstream lines(Shell("partx -g -o NR,START,SECTORS '" + image + "' 2>/dev/null"));
  for (unsigned long long number, first, count; lines >> number >> first >> count;)
    text += std::to_string(number) + "@" + std::to_string(first) + "+" + std::to_string(count) + " ";
  return text;
}

// The partitions sfdisk (libfdisk) finds on an image, in the same form.
std::string SfdiskText(const std::string& image) {
  std::string text;
  for (auto [number, place] : quillo::test::SfdiskPartitions(image))
    text += std::to_string(number) + "@" + std::to_string(place.first) + "+" + std::to_string(place.second) + " ";
  return text;
}

// Whether every partition of ours is one of theirs, by number and place.
bool Within(const std::string& ours, const std::string& theirs) {
  std::istringstream words(ours);
  for (std::string word; words >> word;)
    if ((" " + theirs).find(" " + word + " ") == std::string::npos) return false;
  return true;
}

// Extended boot record chains of every layout Linux reads, written to an image and numbered
// by partx (libblkid, which numbers them as the kernel's parse_extended does) and by sfdisk
// (libfdisk, which takes one data entry per record and one extended partition). Where the
// kernel and libblkid part ways, the chain ends: every partition numbered is numbered so by
// partx, and by sfdisk unless the disk holds more than sfdisk takes.
TEST(PartitionTableTest, LogicalPartitionsAsLinuxNumbersThem) {
  REQUIRE_TOOLS("partx", "sfdisk");
  enum Agree { Same, Among, OneEntryPerRecord, OneExtendedPartition };
  struct Case {
    const char* Name;
    void (*Build)(Bytes&);
    std::string Partitions;
    Agree Partx, Sfdisk;  // exactly the tool's, among the tool's, or (sfdisk) not to be compared
                          // where it reads one data entry per record or one extended partition
  } cases[] = {
      {"the usual chain",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 1000, 1000);
         PutEntry(b, 2000, 0, 0x83, 63, 200);
       },
       "1@1000+3000 5@1063+100 6@2063+200 ", Same, Same},
      {"a logical partition of type 00h with sectors",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x00, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 1000, 1000);
         PutEntry(b, 2000, 0, 0x06, 63, 100);
       },
       "1@1000+3000 5@1063+100 6@2063+100 ", Same, Same},
      {"a primary entry of type 00h with sectors",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x00, 64, 100);
         PutEntry(b, 0, 1, 0x06, 200, 100);
       },
       "1@64+100 2@200+100 ", Same, Same},
      {"DR-DOS: the link in slot 1, the data in slot 2",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x0F, 1000, 3000);
         PutEntry(b, 1000, 0, 0x05, 500, 600);
         PutEntry(b, 1000, 1, 0x06, 63, 100);
         PutEntry(b, 1500, 0, 0x06, 63, 100);
       },
       "1@1000+3000 5@1063+100 6@1563+100 ", Same, Same},
      {"OS/2: data in slots 1, 3 and 4, the link in slot 2",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 1000, 1000);
         PutEntry(b, 1000, 2, 0x06, 200, 100);
         PutEntry(b, 1000, 3, 0x07, 400, 100);
         PutEntry(b, 2000, 0, 0x06, 63, 100);
       },
       "1@1000+3000 5@1063+100 6@1200+100 7@1400+100 8@2063+100 ", Same, OneEntryPerRecord},
      {"slots 3 and 4 outside the record's stretch are garbage",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 2, 0x06, 2900, 500);
         PutEntry(b, 1000, 3, 0x06, 5000, 100);
       },
       "1@1000+3000 5@1063+100 ", Same, Same},
      {"two extended partitions, their chains numbered in slot order",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 1000);
         PutEntry(b, 0, 1, 0x06, 100, 100);
         PutEntry(b, 0, 2, 0x0F, 3000, 1000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 3000, 0, 0x0E, 63, 100);
         PutEntry(b, 3000, 1, 0x05, 500, 400);
         PutEntry(b, 3500, 0, 0x0B, 63, 100);
       },
       "1@1000+1000 2@100+100 3@3000+1000 5@1063+100 6@3063+100 7@3563+100 ", Same, OneExtendedPartition},
      {"an extended entry without sectors before the link in slot 4",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 200, 0);
         PutEntry(b, 1000, 3, 0x05, 1000, 1000);
         PutEntry(b, 2000, 0, 0x06, 63, 100);
       },
       "1@1000+3000 5@1063+100 6@2063+100 ", Same, Same},
      // The kernel numbers the partition past the end 6; libblkid passes over it and gives 6 to
      // the next, sfdisk numbers both.
      {"a logical partition past the extended partition's end ends the chain",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 1000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 500, 100);
         PutEntry(b, 1500, 0, 0x06, 600, 100);
         PutEntry(b, 1500, 1, 0x05, 700, 100);
         PutEntry(b, 1700, 0, 0x06, 10, 10);
       },
       "1@1000+1000 5@1063+100 ", Among, Among},
      // The kernel follows the link; libblkid ends there.
      {"a link that leaves the extended partition ends the chain",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 1000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 500, 800);
         PutEntry(b, 1500, 0, 0x06, 63, 100);
       },
       "1@1000+1000 5@1063+100 ", Same, Among},
      // The kernel numbers the second partition at 1063 7; libblkid passes over it and gives 7
      // to the one at 2510, and so does sfdisk, which takes the first data entry of a record.
      {"a logical partition where another starts ends the chain",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 1000, 1000);
         PutEntry(b, 2000, 0, 0x06, 63, 100);
         PutEntry(b, 2000, 1, 0x06, 0xFFFFFFFF - 937 + 1, 100);  // 1063 again: wraps to it
         PutEntry(b, 2000, 2, 0x05, 1500, 100);
         PutEntry(b, 2500, 0, 0x06, 10, 10);
       },
       "1@1000+3000 5@1063+100 6@2063+100 ", Among, Among},
      // libblkid passes over the partition at 1063 and numbers the one at 2510 7, the kernel
      // numbers them 7 and 8: the second extended partition's gets no number from either that
      // the other gives it.
      {"where the readers part ways, no later extended partition is numbered",
       [](Bytes& b) {
         PutEntry(b, 0, 0, 0x05, 1000, 3000);
         PutEntry(b, 0, 1, 0x05, 5000, 1000);
         PutEntry(b, 1000, 0, 0x06, 63, 100);
         PutEntry(b, 1000, 1, 0x05, 1000, 1000);
         PutEntry(b, 2000, 0, 0x06, 63, 100);
         PutEntry(b, 2000, 1, 0x06, 0xFFFFFFFF - 937 + 1, 100);  // 1063 again
         PutEntry(b, 2000, 2, 0x05, 1500, 100);
         PutEntry(b, 2500, 0, 0x06, 10, 10);
         PutEntry(b, 5000, 0, 0x06, 63, 100);
       },
       "1@1000+3000 2@5000+1000 5@1063+100 6@2063+100 ", Among, OneExtendedPartition},
  };
  TempDir dir;
  std::string image = dir / "chain.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes bytes(8192 * 512);
    c.Build(bytes);
    quillo::test::WriteFile(image, std::string(bytes.begin(), bytes.end()));
    PartitionTable table;
    ASSERT_NO_FATAL_FAILURE(ReadImageTable(image, table));
    std::string ours = Places(table);
    EXPECT_EQ(ours, c.Partitions);
    std::string partx = PartxPartitions(image), sfdisk = SfdiskText(image);
    ASSERT_FALSE(partx.empty());
    ASSERT_FALSE(sfdisk.empty());
    if (c.Partx == Same) {
      EXPECT_EQ(ours, partx);
    }
    EXPECT_TRUE(Within(ours, partx)) << ours << "\npartx: " << partx;
    if (c.Sfdisk == Same) {
      EXPECT_EQ(ours, sfdisk);
    }
    if (c.Sfdisk == Same || c.Sfdisk == Among) {
      EXPECT_TRUE(Within(ours, sfdisk)) << ours << "\nsfdisk: " << sfdisk;
    }
  }
}

// GPTs whose entry arrays the tools were asked to make larger than the usual 128 entries.
TEST(PartitionTableTest, LargeEntryArraysMadeByTools) {
  REQUIRE_TOOLS("sgdisk", "sfdisk");
  const char* makers[] = {
      "sgdisk -o -S 16384 -n 1:0:+4M -t 1:ef00 -n 3:0:+4M -t 3:0700 DISK >/dev/null",  // 2 MiB
      "printf 'label: gpt\\ntable-length: 32768\\nsize=4MiB, type=uefi\\nsize=4MiB, type=linux\\n' | sfdisk -q DISK",
  };
  for (std::string maker : makers) {
    SCOPED_TRACE(maker);
    TempDir dir;
    std::string image = dir / "disk.img";
    maker.replace(maker.find("DISK"), 4, "'" + image + "'");
    int status = 0;
    std::string made = Shell("truncate -s 48M '" + image + "' && " + maker + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    PartitionTable table;
    ASSERT_NO_FATAL_FAILURE(ReadImageTable(image, table));
    EXPECT_EQ(table.Scheme, PartitionScheme::Gpt);
    std::string expected = SfdiskText(image);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Places(table), expected);
  }
}

// The bound on the entry array, with everything else about the table right: 4 MiB (the most
// the kernel reads) is a table, one entry more is none.
TEST(PartitionTableTest, EntryArrayBound) {
  for (auto [count, kind] : {std::pair{32768u, PartitionScheme::Gpt}, std::pair{32769u, PartitionScheme::DamagedGpt}}) {
    Bytes bytes(24 << 20);
    PutGpt(bytes, 512, {{0, EfiSystem, 20000, 29999}}, count, 128);
    MemoryMedium disk(bytes, bytes.size());
    PartitionTable table;
    ASSERT_EQ(ReadPartitionTable(disk, table), Success);
    EXPECT_EQ(table.Scheme, kind) << count;
    EXPECT_EQ(Describe(table), kind == PartitionScheme::Gpt ? "1@20000+10000F " : "") << count;
  }
}

// GPT headers that the kernel's is_gpt_valid refuses, written to an image with everything
// else right: libblkid (partx) numbers what the reader numbers, nothing where both headers
// are refused, the backup's entries where only the primary is.
TEST(PartitionTableTest, GptHeadersAsLinuxReadsThem) {
  REQUIRE_TOOLS("partx");
  constexpr std::uint64_t Sectors = 8192;
  struct Case {
    const char* Name;
    void (*Build)(Bytes&);
    std::string Partitions;
  } cases[] = {
      {"entries of 128 bytes", [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}); }, "1@2048+2048 "},
      {"entries of 256 bytes", [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}, 16, 256); }, ""},
      {"entries of 512 bytes", [](Bytes& b) { PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}}, 4, 512); }, ""},
      {"a primary header that says 256 bytes",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         Reseal(b, 1, 84, 256, 4);
       },
       "1@2048+2048 "},
      {"no entries", [](Bytes& b) { PutGpt(b, 512, {}, 0, 128); }, ""},
      {"a usable stretch past the disk's end",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         Reseal(b, 1, 48, Sectors, 8);
         Reseal(b, Sectors - 1, 48, Sectors, 8);
       },
       ""},
      {"a usable stretch that ends before it starts",
       [](Bytes& b) {
         PutGpt(b, 512, {{0, EfiSystem, 2048, 4095}});
         for (std::uint64_t lba : {std::uint64_t{1}, Sectors - 1}) {
           Reseal(b, lba, 40, 5000, 8);
           Reseal(b, lba, 48, 4999, 8);
         }
       },
       ""},
  };
  TempDir dir;
  std::string image = dir / "gpt.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes bytes(Sectors * 512);
    c.Build(bytes);
    quillo::test::WriteFile(image, std::string(bytes.begin(), bytes.end()));
    PartitionTable table;
    ASSERT_NO_FATAL_FAILURE(ReadImageTable(image, table));
    EXPECT_EQ(Places(table), c.Partitions);
    EXPECT_EQ(PartxPartitions(image), c.Partitions);
  }
}

TEST(PartitionTableTest, LongChainsAreBounded) {
  // Records one sector apart, each with a logical partition: the chain is cut, not followed
  // through the whole extended partition.
  Bytes bytes(4096 * 512);
  PutEntry(bytes, 0, 0, 0x05, 1, 4000);
  for (std::uint32_t at = 1; at < 4000; ++at) {
    PutEntry(bytes, at, 0, 0x06, 1, 1);
    PutEntry(bytes, at, 1, 0x05, at, 1);
  }
  MemoryMedium disk(bytes, bytes.size());
  PartitionTable table;
  ASSERT_EQ(ReadPartitionTable(disk, table), Success);
  EXPECT_EQ(table.Partitions.size(), 1u + 256u);
  EXPECT_EQ(FindPartition(table, 5 + 255)->Offset, 257u * 512);
  EXPECT_EQ(FindPartition(table, 5 + 256), nullptr);
}

TEST(PartitionTableTest, DisksMadeBySfdisk) {
  ASSERT_FALSE(Shell("command -v sfdisk").empty()) << "sfdisk is missing (fdisk package; scripts/setup)";
  struct Case {
    const char* Name;
    const char* Script;
    PartitionScheme Scheme;
    std::string FatNumbers;
  } cases[] = {
      {"gpt", "label: gpt\nsize=4MiB, type=uefi\nsize=4MiB, type=linux\nsize=4MiB, type=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\n",
       PartitionScheme::Gpt, "1 3 "},
      {"mbr with logical partitions",
       "label: dos\nsize=4MiB, type=c\ntype=5\nsize=4MiB, type=6\nsize=4MiB, type=83\nsize=2MiB, type=e\n",
       PartitionScheme::Mbr, "1 5 7 "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string image = dir / "disk.img";
    int status = 0;
    std::string made = Shell("truncate -s 32M '" + image + "' && printf '" + std::string(c.Script) + "' | sfdisk -q '" +
                             image + "'", &status);
    ASSERT_EQ(status, 0) << made;
    PartitionTable table;
    ASSERT_NO_FATAL_FAILURE(ReadImageTable(image, table));
    EXPECT_EQ(table.Scheme, c.Scheme) << c.Name;
    std::string fat;
    for (const Partition& p : table.Partitions)
      if (p.Holds & FatVolume) fat += std::to_string(p.Number) + " ";
    std::string expected = SfdiskText(image);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Places(table), expected) << c.Name;
    EXPECT_EQ(fat, c.FatNumbers) << c.Name;
  }
}

}  // namespace
