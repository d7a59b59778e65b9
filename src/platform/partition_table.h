// Partition tables: which stretch of a disk partition N is. Numbers are Linux's: an MBR's
// primary entries are 1 to 4 by their slot, the logical partitions of its extended partitions
// 5 and up in chain order; a GPT's entries are numbered by their index from 1. A scheme is one
// more reader here.
#pragma once

#include <cstdint>
#include <vector>

#include "dos_files.h"
#include "medium.h"

namespace quillo::platform {

enum class TableKind {
  None,        // no partition table: the whole disk is one volume
  Mbr,
  Gpt,
  DamagedGpt,  // a protective MBR, but neither GPT header passes its checks: no partitions
};

struct Partition {
  std::uint32_t Number = 0;
  std::uint64_t Offset = 0;  // bytes from the start of the disk
  std::uint64_t Length = 0;  // bytes, cut to what the disk holds
  bool FatType = false;      // its type is one that holds a FAT volume
};

struct PartitionTable {
  TableKind Kind = TableKind::None;
  std::vector<Partition> Partitions;  // in number order
};

// Reads the disk's table. The extended boot record chain is followed while it stays inside
// its extended partition and does not come back to a record it has read; GPT headers and
// entry arrays are taken only when their signatures and CRC32s hold, the backup header in the
// disk's last sector when the primary fails, with 512- and 4096-byte sectors tried.
// Success; 161 read fault on the first sector.
DosError ReadPartitionTable(Medium& disk, PartitionTable& table);

// The partition with the number, or null.
const Partition* FindPartition(const PartitionTable& table, std::uint32_t number);

// The CRC32 that GPT uses (that of zlib and Ethernet).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace quillo::platform
