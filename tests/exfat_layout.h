// The exFAT layout as the tests, the fuzzers and the benchmark image maker read and write it:
// the boot sector's fields, the entry types, and the three checksums and hashes the format
// keeps (the boot region's, an entry set's, a name's). The drive's own code is the thing under
// test, so these are written here once from the format, not taken from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "le_fields.h"

namespace quillo::test::exfat {

// Boot sector fields.
constexpr std::size_t VolumeLength = 72, FatOffset = 80, ClusterHeapOffset = 88, FirstClusterOfRoot = 96,
                      VolumeFlags = 106, BytesPerSectorShift = 108, SectorsPerClusterShift = 109,
                      PercentInUse = 112;
// Directory entry types, in use; a set is a File entry followed by its secondaries.
constexpr unsigned char AllocationBitmap = 0x81, FileEntry = 0x85, StreamExtension = 0xC0, FileName = 0xC1;
constexpr std::size_t EntrySize = 32;
// In a File entry: its secondaries, the set checksum, the attributes.
constexpr std::size_t SecondaryCount = 1, SetChecksumField = 2, FileAttributes = 4;
// In a Stream Extension: the name hash, the first cluster and the data length.
constexpr std::size_t NameHashField = 4, FirstCluster = 20, DataLength = 24;

// The set checksum over length bytes at at (the whole set), its own two bytes left out. The
// rotation is done in unsigned arithmetic: promoted to int, a large sum plus a byte overflows.
template <class Bytes>
std::uint16_t SetChecksum(const Bytes& b, std::size_t at, std::size_t length) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (i != SetChecksumField && i != SetChecksumField + 1)
      sum = static_cast<std::uint16_t>((sum >> 1 | unsigned{sum} << 15) + static_cast<unsigned char>(b[at + i]));
  return sum;
}

// The boot checksum over the first 11 sectors of a boot region, the volume flags and the
// percentage in use left out (they change without the region being rewritten).
template <class Bytes>
std::uint32_t BootChecksum(const Bytes& b, std::size_t sectorBytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 11 * sectorBytes; ++i)
    if (i != VolumeFlags && i != VolumeFlags + 1 && i != PercentInUse)
      sum = (sum >> 1 | sum << 31) + static_cast<unsigned char>(b[i]);
  return sum;
}

// The up-case table's checksum over its length bytes at at.
template <class Bytes>
std::uint32_t TableChecksum(const Bytes& b, std::size_t at, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum = (sum >> 1 | sum << 31) + static_cast<unsigned char>(b[at + i]);
  return sum;
}

// The name hash of an ASCII name, over its up-cased UTF-16 code units.
inline std::uint16_t NameHash(std::string_view name) {
  std::uint16_t hash = 0;
  auto add = [&hash](unsigned char byte) { hash = static_cast<std::uint16_t>((hash >> 1 | unsigned{hash} << 15) + byte); };
  for (char c : name) {
    add(static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 0x20 : c));
    add(0);
  }
  return hash;
}

}  // namespace quillo::test::exfat
