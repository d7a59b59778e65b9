// Arbitrary disk bytes as drive A:, in memory: the partition tables and boot sector are read,
// the directories are found with the file services' search (to depth 3), and the whole tool
// runs over the root and each directory found (at most 8), as a user would run it, with
// attribute switches, a date and a time that change from one directory to the next. Nothing may crash, hang or end the run with another
// status than 0, 1 or 2, and every byte that changed must be the attribute byte or a stamp byte of a
// live directory entry.
//
// The disk is the input followed by zeros up to the size that its boot sector or partition
// table declares (at most 256 MB), so that small seeds stand for whole disks; the zeros cost
// nothing until written. The byte at 1B8h (where an MBR keeps its disk signature, unused by
// every table read here) picks the partition: its value modulo 8, as "disk.img@N" would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "le_fields.h"
#include "test_hooks.h"
#include "whole_tool.h"

namespace {

constexpr std::uint64_t LargestDisk = 256ull << 20;
constexpr std::size_t PartitionByte = 0x1B8;

using quillo::test::Le;

std::uint64_t DeclaredSize(const std::uint8_t* data, std::size_t size) {
  std::uint64_t declared = size;
  if (size < 512) return declared;
  std::uint64_t sector = Le(data, 11, 2), total = Le(data, 19, 2);
  if (total == 0) total = Le(data, 32, 4);
  if (sector >= 512 && sector <= 4096) declared = std::max(declared, sector * total);
  for (int n = 0; n < 4; ++n) {
    const std::uint8_t* e = data + 446 + n * 16;
    declared = std::max(declared, (std::uint64_t{Le(e, 8, 4)} + Le(e, 12, 4)) * 512);
  }
  return std::min(declared, LargestDisk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> disk;  // kept from input to input: no new pages each time
  disk.assign(data, data + size);
  std::uint64_t declared = DeclaredSize(data, size);
  std::uint32_t partition = size > PartitionByte ? data[PartitionByte] % 8 : 0;

  ResetRunState();
  quillo::platform::ResetDrives();
  quillo::platform::InstallDiskDrive('A', disk, declared, partition);
  whole_tool::RunOverDriveA(size);

  // The disk as it was: the input, then zeros. A changed byte must be the attribute or a
  // stamp byte of an entry that was live; an entry may straddle the end of the input.
  auto before = [&](std::uint64_t at) -> std::uint8_t { return at < size ? data[at] : 0; };
  if (disk.size() > declared) std::abort();
  static const std::uint8_t Zeros[4096] = {};
  for (std::uint64_t at = 0; at < disk.size(); ++at) {
    // Whole blocks that are as they were are passed over with memcmp, which the fuzzer's
    // instrumentation does not slow down byte by byte.
    if (at % sizeof Zeros == 0) {
      std::size_t length = std::min<std::size_t>(sizeof Zeros, disk.size() - at);
      const std::uint8_t* was = at + length <= size ? data + at : at >= size ? Zeros : nullptr;
      if (was != nullptr && std::memcmp(disk.data() + at, was, length) == 0) {
        at += length - 1;
        continue;
      }
    }
    if (disk[at] == before(at)) continue;
    std::uint64_t entry = at - at % 32;
    std::uint64_t field = at % 32;
    bool stampOrAttribute = field == 11 || (field >= 22 && field <= 25);
    bool live = before(entry) != 0x00 && before(entry) != 0xE5 && (before(entry + 11) & 0x3F) != 0x0F;
    if (!stampOrAttribute || !live) {
      std::fprintf(stderr, "byte %llu changed, field %llu of its entry\n", static_cast<unsigned long long>(at),
                   static_cast<unsigned long long>(field));
      std::abort();
    }
  }
  return 0;
}
