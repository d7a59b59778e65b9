// Arbitrary bytes as an exFAT volume, drive A:, in memory: the boot region, the FAT, the up-case
// table and the directories are read, the directories are found with the file services' search
// (to depth 3), and the whole tool runs over the root and each directory found (at most 8), as a
// user would run it, with attribute switches, a date and a time that change from one directory
// to the next. Nothing may crash, hang or end the run with another status than 0, 1 or 2; every byte
// that changed must be the attribute or last-modified stamp byte, or the set checksum, of a File
// entry whose set held its checksum before, and holds it after.
//
// The volume is the input followed by zeros up to the length its boot sector declares (at most
// 64 MB), so that small seeds stand for whole volumes. Checksums would keep almost every
// mutation out, so the harness makes them right first: the main boot region's always, and each
// File entry's set checksum (over the secondaries it claims) unless bit 0 of the byte at 71h
// (the boot sector's reserved bytes, which nothing reads) is set, which keeps the sets as they
// came, damaged ones among them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exfat_layout.h"
#include "test_hooks.h"
#include "whole_tool.h"

namespace {

constexpr std::uint64_t LargestVolume = 64ull << 20;
constexpr std::size_t KeepSetsByte = 0x71;

using quillo::test::Le;
using quillo::test::Le64;
using quillo::test::PutLe;
namespace exfat = quillo::test::exfat;

std::uint64_t DeclaredSize(const std::uint8_t* data, std::size_t size) {
  std::uint64_t declared = size;
  // The size first: an empty input comes with no buffer at all.
  if (size < 512) return declared;
  std::uint8_t shift = data[exfat::BytesPerSectorShift];
  if (shift < 9 || shift > 12) return declared;
  std::uint64_t sectors = Le64(data, exfat::VolumeLength);
  if (sectors <= LargestVolume >> shift) declared = std::max(declared, sectors << shift);
  return std::min(declared, LargestVolume);
}

// The set checksum of the File entry at, over the secondaries it claims; false when they do
// not all lie in the disk.
bool SetChecksum(const std::vector<std::uint8_t>& disk, std::uint64_t at, std::uint16_t& sum) {
  std::uint64_t length = exfat::EntrySize * (1 + std::uint64_t{disk[at + exfat::SecondaryCount]});
  if (at + length > disk.size()) return false;
  sum = exfat::SetChecksum(disk, at, length);
  return true;
}

bool SetHolds(const std::vector<std::uint8_t>& disk, std::uint64_t at) {
  std::uint16_t sum = 0;
  return SetChecksum(disk, at, sum) && sum == Le(disk, at + exfat::SetChecksumField, 2);
}

void MakeChecksumsRight(std::vector<std::uint8_t>& disk, bool sets) {
  std::uint8_t shift = disk.size() >= 512 ? disk[exfat::BytesPerSectorShift] : 0;
  if (shift >= 9 && shift <= 12) {
    std::size_t sector = std::size_t{1} << shift;
    if (disk.size() < 12 * sector) disk.resize(12 * sector);
    std::uint32_t sum = exfat::BootChecksum(disk, sector);
    for (std::size_t at = 11 * sector; at < 12 * sector; at += 4) PutLe(disk, at, sum, 4);
  }
  if (!sets) return;
  for (std::uint64_t at = 0; at + 32 <= disk.size(); at += 32) {
    std::uint16_t sum = 0;
    if (disk[at] == exfat::FileEntry && SetChecksum(disk, at, sum)) PutLe(disk, at + exfat::SetChecksumField, sum, 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> disk, before;  // kept from input to input
  disk.assign(data, data + size);
  MakeChecksumsRight(disk, !(size > KeepSetsByte && (data[KeepSetsByte] & 1)));
  std::uint64_t declared = std::max<std::uint64_t>(DeclaredSize(disk.data(), disk.size()), disk.size());
  before = disk;
  before.resize(static_cast<std::size_t>(declared), 0);

  ResetRunState();
  quillo::platform::ResetDrives();
  quillo::platform::InstallDiskDrive('A', disk, declared, 0);
  whole_tool::RunOverDriveA(size);

  if (disk.size() > declared) std::abort();
  disk.resize(static_cast<std::size_t>(declared), 0);
  for (std::uint64_t block = 0; block < disk.size(); block += 4096) {
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(4096, disk.size() - block));
    if (std::memcmp(disk.data() + block, before.data() + block, length) == 0) continue;
    for (std::uint64_t at = block; at < block + length; ++at) {
      if (disk[at] == before[at]) continue;
      std::uint64_t entry = at - at % 32, field = at % 32;
      bool allowed = field == 2 || field == 3 || field == 4 || (field >= 12 && field < 16) || field == 21 || field == 23;
      if (!allowed || before[entry] != exfat::FileEntry || !SetHolds(before, entry) || !SetHolds(disk, entry)) {
        std::fprintf(stderr, "byte %llu changed, field %llu of its entry\n", static_cast<unsigned long long>(at),
                     static_cast<unsigned long long>(field));
        std::abort();
      }
    }
  }
  return 0;
}
