// Partition tables: which stretch of a disk partition N is, and which stretch of a disk is the
// volume a drive stands on. Numbers are Linux's: an MBR's primary entries are 1 to 4 by their
// slot, the logical partitions of its extended partitions 5 and up in chain order; a GPT's
// entries are numbered by their index from 1. A scheme is one more reader here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dos_files.h"
#include "medium.h"

namespace quillo::platform {

// How the disk is divided: which table it holds, if any.
enum class PartitionScheme {
  None,        // no partition table: the whole disk is one volume
  Mbr,
  Gpt,
  DamagedGpt,  // a protective MBR, but neither GPT header passes its checks: no partitions
};

// The volume formats that disk back ends read, as bits: a partition's type says which it may
// hold.
using VolumeFormats = std::uint8_t;
constexpr VolumeFormats FatVolume = 1, ExFatVolume = 2, NtfsVolume = 4, AnyVolume = 0xFF;

struct Partition {
  std::uint32_t Number = 0;
  std::uint64_t Offset = 0;  // bytes from the start of the disk
  std::uint64_t Length = 0;  // bytes; an MBR's, cut to what the disk holds
  VolumeFormats Holds = 0;   // what its type says it may hold; 0 for any other type
  // An MBR's extended partition: it holds the chain of logical partitions, never a volume of
  // its own (Linux's device for it is its first 1 KiB).
  bool Extended = false;
};

struct PartitionTable {
  PartitionScheme Scheme = PartitionScheme::None;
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

// What the volume format that a caller looks for makes of one stretch of a disk.
enum class Recognition {
  Volume,      // a volume of its format that fits the stretch
  Damaged,     // a volume of its format that does not fit (it claims more than the stretch holds)
  None,        // nothing of its format
  Unreadable,  // the stretch cannot be read
};

// Asked of a stretch of the disk, with the formats that stretch may hold: what a back end makes
// of it. It reads only inside the window and writes nothing.
using VolumeProbe = std::function<Recognition(const Window& stretch, VolumeFormats admitted)>;

// Where the volume of "disk@number" stands. With a number, that partition, whatever its type,
// with every format admitted; an extended partition is none. Without, the whole disk when it
// holds a volume and no partition table with partitions shares its sector 0 (a damaged volume
// there is the answer too), else the first partition, in number order, whose type admits a
// format and whose stretch holds a volume of such a format; a damaged one is passed over. Where a
// boot sector and a table with partitions share sector 0, the table wins, as the Linux kernel
// reads it: partitioning tools (sfdisk, sgdisk) leave the boot sector of a volume that was
// there before, and that stale volume's directories lie in the partitions' data now.
// Success; 152 when there is no such volume or the one chosen is damaged; 161 read fault.
DosError LocateVolume(Medium& disk, std::uint32_t number, const VolumeProbe& probe, std::uint64_t& offset,
                      std::uint64_t& length);

// The CRC32 that GPT uses (that of zlib and Ethernet).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace quillo::platform
