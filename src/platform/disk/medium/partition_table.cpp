#include "partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "le_bytes.h"

namespace quillo::platform {

namespace {

// An MBR (and each extended boot record): four 16-byte entries at 446, the signature at 510.
constexpr std::size_t MbrTable = 446, MbrEntrySize = 16, MbrStatus = 0, MbrType = 4, MbrFirstSector = 8,
                      MbrSectors = 12, MbrSignature = 510;
constexpr std::uint8_t ProtectiveType = 0xEE;
// At most this many records of one chain are read, as a bound on any disk; and no more than
// this many in a row that hold no logical partition, as Linux reads them.
constexpr int MaxLogical = 256, MaxWithoutData = 100;

// GPT header fields.
constexpr std::size_t GptSignature = 0, GptHeaderSize = 12, GptHeaderCrc = 16, GptMyLba = 24,
                      GptFirstUsable = 40, GptLastUsable = 48, GptEntriesLba = 72, GptEntryCount = 80, GptEntrySize = 84, GptEntriesCrc = 88;
constexpr std::uint32_t GptMinHeaderSize = 92;
// Entry fields, and the size of an entry.
constexpr std::size_t GptType = 0, GptFirstLba = 32, GptLastLba = 40;
constexpr std::uint32_t GptEntryBytes = 128;
// An entry array larger than this is refused rather than read: it is the most the Linux kernel
// reads (4 MiB, 32,768 entries of 128 bytes). Tools write 128 entries as a rule and more on
// request (sgdisk -S 16384 writes 2 MiB).
constexpr std::uint64_t GptMaxArray = 4 << 20;

// The type GUIDs that hold FAT (EFI System) and FAT, exFAT or NTFS (basic data), as stored:
// the first three fields little-endian.
constexpr std::array<std::uint8_t, 16> EfiSystem = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr std::array<std::uint8_t, 16> BasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// The FAT types, and 07h for exFAT and NTFS (which share it); 1xh is the same type hidden.
VolumeFormats MbrTypeHolds(std::uint8_t type) {
  switch (type & ~0x10) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E: return FatVolume;
    case 0x07: return ExFatVolume | NtfsVolume;
    default: return 0;
  }
}

bool IsExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Adds a partition in sectors, cut to the disk; one that starts past the disk's end is none.
void Add(PartitionTable& table, const Medium& disk, std::uint32_t number, std::uint64_t first,
         std::uint64_t count, std::uint32_t sectorSize, VolumeFormats holds) {
  std::uint64_t sectors = disk.Size() / sectorSize;
  if (first == 0 || first >= sectors || count == 0) return;
  count = std::min(count, sectors - first);
  table.Partitions.push_back({number, first * sectorSize, count * sectorSize, holds});
}

std::span<const std::uint8_t> Entry(std::span<const std::uint8_t> record, int slot) {
  return record.subspan(MbrTable + static_cast<std::size_t>(slot) * MbrEntrySize, MbrEntrySize);
}

bool HasSignature(std::span<const std::uint8_t> record) {
  return record[MbrSignature] == 0x55 && record[MbrSignature + 1] == 0xAA;
}

// The logical partitions of one extended partition, numbered on from next, as Linux numbers
// them (the kernel's parse_extended, and libblkid, which partx and lsblk use): in each record of
// the chain every entry with sectors that is not an extended one is a logical partition,
// whatever its type (00h included) and slot, relative to the record; one in slot 3 or 4 only
// where it lies inside the record's own stretch and the extended partition, as those slots
// often hold garbage. The first extended entry with sectors, in any slot, is the link to the
// next record, relative to the extended partition's start. So DR-DOS's records (the link in
// slot 1, the data in slot 2) and OS/2's (data in slots 3 and 4) are numbered as Linux
// numbers them.
//
// The chain ends where both end it: at a record without its signature or that cannot be read,
// at one without a link, and after 100 records in a row without a logical partition; true
// then. Where the kernel and libblkid part ways, or this reader's own bound is reached, the
// numbering ends, so that no number reaches a partition that one of them numbers otherwise,
// in this chain or in a later extended partition's: false then. That is at a logical
// partition that does not lie inside the extended partition or starts where one already
// numbered starts (the kernel numbers it, libblkid passes over it), at a link whose stretch
// leaves the extended partition (libblkid stops there), at a record read before (the kernel
// reads the loop again, numbering what it holds anew), and after MaxLogical records.
bool ReadChain(Medium& disk, std::uint64_t start, std::uint64_t length, std::uint32_t sectorSize,
               std::uint32_t& next, PartitionTable& table) {
  std::vector<std::uint64_t> seen;
  std::array<std::uint8_t, 512> record{};
  const std::uint64_t end = start + length;
  std::uint64_t at = start, size = length;
  for (int withoutData = 1; withoutData <= MaxWithoutData; ++withoutData) {
    if (static_cast<int>(seen.size()) == MaxLogical || std::find(seen.begin(), seen.end(), at) != seen.end())
      return false;
    seen.push_back(at);
    if (disk.Read(at * sectorSize, record) != Success || !HasSignature(record)) return true;
    for (int slot = 0; slot < 4; ++slot) {
      auto e = Entry(record, slot);
      std::uint64_t first = LoadLe32(e, MbrFirstSector), count = LoadLe32(e, MbrSectors);
      if (count == 0 || IsExtendedType(e[MbrType])) continue;
      if (slot >= 2 && (first + count > size || at + first + count > end)) continue;
      std::uint64_t from = (at + first) * sectorSize;
      if (at + first + count > end ||
          std::any_of(table.Partitions.begin(), table.Partitions.end(),
                      [from](const Partition& p) { return p.Offset == from; }))
        return false;
      Add(table, disk, next++, at + first, count, sectorSize, MbrTypeHolds(e[MbrType]));
      withoutData = 0;
    }
    int link = 0;
    while (link < 4 && (!IsExtendedType(Entry(record, link)[MbrType]) || LoadLe32(Entry(record, link), MbrSectors) == 0))
      ++link;
    if (link == 4) return true;
    std::uint64_t following = start + LoadLe32(Entry(record, link), MbrFirstSector);
    size = LoadLe32(Entry(record, link), MbrSectors);
    if (following + size > end) return false;
    at = following;
  }
  return true;
}

void ReadMbr(Medium& disk, std::span<const std::uint8_t> mbr, PartitionTable& table) {
  table.Scheme = PartitionScheme::Mbr;
  std::uint32_t sectorSize = disk.SectorSize();
  for (int slot = 0; slot < 4; ++slot) {
    auto e = Entry(mbr, slot);
    // Whatever its type, 00h included, as Linux takes a primary entry with sectors.
    std::size_t before = table.Partitions.size();
    Add(table, disk, static_cast<std::uint32_t>(slot + 1), LoadLe32(e, MbrFirstSector), LoadLe32(e, MbrSectors),
        sectorSize, MbrTypeHolds(e[MbrType]));
    if (table.Partitions.size() > before) table.Partitions.back().Extended = IsExtendedType(e[MbrType]);
  }
  std::uint32_t next = 5;
  for (int slot = 0; slot < 4; ++slot) {
    auto e = Entry(mbr, slot);
    if (IsExtendedType(e[MbrType]) && LoadLe32(e, MbrFirstSector) != 0 &&
        !ReadChain(disk, LoadLe32(e, MbrFirstSector), LoadLe32(e, MbrSectors), sectorSize, next, table))
      break;
  }
}

// The GPT whose header stands at the sector lba, when the header and its entry array pass
// their checks.
bool ReadGpt(Medium& disk, std::uint32_t sectorSize, std::uint64_t lba, PartitionTable& table) {
  std::uint64_t sectors = disk.Size() / sectorSize;
  if (lba >= sectors) return false;
  std::vector<std::uint8_t> header(sectorSize);
  if (disk.Read(lba * sectorSize, header) != Success) return false;
  if (std::memcmp(header.data() + GptSignature, "EFI PART", 8) != 0) return false;
  std::uint32_t headerSize = LoadLe32(header, GptHeaderSize);
  if (headerSize < GptMinHeaderSize || headerSize > sectorSize) return false;
  std::uint32_t crc = LoadLe32(header, GptHeaderCrc);
  std::fill_n(header.begin() + GptHeaderCrc, 4, std::uint8_t{0});
  if (Crc32(std::span(header).first(headerSize)) != crc) return false;
  if (LoadLe64(header, GptMyLba) != lba) return false;

  // The rest of the kernel's checks of a header (is_gpt_valid), which libblkid makes too: a
  // stretch for partitions inside the disk, entries of exactly 128 bytes (a header that says
  // otherwise describes entries neither reads: none of them is a partition there), and an array
  // of at least one.
  std::uint64_t firstUsable = LoadLe64(header, GptFirstUsable), lastUsable = LoadLe64(header, GptLastUsable);
  if (firstUsable > sectors - 1 || lastUsable > sectors - 1 || lastUsable < firstUsable) return false;
  std::uint64_t entriesLba = LoadLe64(header, GptEntriesLba);
  std::uint64_t count = LoadLe32(header, GptEntryCount);
  std::uint32_t entrySize = LoadLe32(header, GptEntrySize);
  if (entrySize != GptEntryBytes || count == 0) return false;
  std::uint64_t arrayBytes = count * entrySize;
  if (arrayBytes > GptMaxArray || entriesLba == 0 || entriesLba >= sectors ||
      arrayBytes > (sectors - entriesLba) * sectorSize)
    return false;
  std::vector<std::uint8_t> entries(arrayBytes);
  if (disk.Read(entriesLba * sectorSize, entries) != Success) return false;
  if (Crc32(entries) != LoadLe32(header, GptEntriesCrc)) return false;

  table.Scheme = PartitionScheme::Gpt;
  table.Partitions.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto e = std::span<const std::uint8_t>(entries).subspan(i * entrySize, entrySize);
    auto type = e.subspan(GptType, 16);
    if (std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b == 0; })) continue;
    std::uint64_t first = LoadLe64(e, GptFirstLba), last = LoadLe64(e, GptLastLba);
    // Linux numbers no entry that leaves the disk (the kernel) or the stretch the header leaves
    // to partitions (libblkid): such an entry may cover the tables themselves, and is none here
    // either; its number stays its own.
    if (last < first || first < firstUsable || last > lastUsable || last >= sectors) continue;
    VolumeFormats holds = std::equal(type.begin(), type.end(), EfiSystem.begin())   ? FatVolume
                        : std::equal(type.begin(), type.end(), BasicData.begin()) ? FatVolume | ExFatVolume | NtfsVolume
                                                                                   : 0;
    Add(table, disk, static_cast<std::uint32_t>(i + 1), first, last - first + 1, sectorSize, holds);
  }
  return true;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  static constexpr auto Table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return table;
  }();
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

DosError ReadPartitionTable(Medium& disk, PartitionTable& table) {
  table = PartitionTable{};
  std::array<std::uint8_t, 512> mbr{};
  if (disk.Size() < mbr.size()) return Success;
  if (DosError error = disk.Read(0, mbr)) return error == SectorNotFound ? Success : ReadFault;
  // A boot sector that is not a table still ends with the signature; its status bytes are
  // rarely all 00h or 80h.
  if (!HasSignature(mbr)) return Success;
  for (int slot = 0; slot < 4; ++slot)
    if (Entry(mbr, slot)[MbrStatus] != 0x00 && Entry(mbr, slot)[MbrStatus] != 0x80) return Success;
  bool protective = false;
  for (int slot = 0; slot < 4; ++slot) protective = protective || Entry(mbr, slot)[MbrType] == ProtectiveType;
  if (!protective) {
    ReadMbr(disk, mbr, table);
    return Success;
  }
  std::uint32_t sizes[2] = {disk.SectorSize(), disk.SectorSize() == 512 ? 4096u : 512u};
  for (std::uint32_t size : sizes)
    if (ReadGpt(disk, size, 1, table) || ReadGpt(disk, size, disk.Size() / size - 1, table)) return Success;
  table.Scheme = PartitionScheme::DamagedGpt;
  return Success;
}

const Partition* FindPartition(const PartitionTable& table, std::uint32_t number) {
  for (const Partition& p : table.Partitions)
    if (p.Number == number) return &p;
  return nullptr;
}

DosError LocateVolume(Medium& disk, std::uint32_t number, const VolumeProbe& probe, std::uint64_t& offset,
                      std::uint64_t& length) {
  auto ask = [&](std::uint64_t at, std::uint64_t size, VolumeFormats admitted) {
    Recognition found = probe(Window(disk, at, size), admitted);
    if (found == Recognition::Volume) {
      offset = at;
      length = size;
    }
    return found;
  };
  PartitionTable table;
  if (DosError error = ReadPartitionTable(disk, table)) return error;
  // An MBR whose entries hold no partition on this disk leaves the whole disk to the boot
  // sector; a GPT's protective MBR never does.
  bool partitioned = table.Scheme != PartitionScheme::None && (table.Scheme != PartitionScheme::Mbr || !table.Partitions.empty());
  if (number == 0 && !partitioned) {
    switch (ask(0, disk.Size(), AnyVolume)) {
      case Recognition::Volume: return Success;
      case Recognition::Damaged: return DriveNotReady;
      case Recognition::Unreadable: return ReadFault;
      case Recognition::None: break;
    }
  }
  for (const Partition& p : table.Partitions) {
    if (number != 0 ? p.Number != number : p.Holds == 0) continue;
    if (p.Extended) break;
    switch (ask(p.Offset, p.Length, number != 0 ? AnyVolume : p.Holds)) {
      case Recognition::Volume: return Success;
      case Recognition::Unreadable: return ReadFault;
      case Recognition::Damaged:
      case Recognition::None: break;
    }
    if (number != 0) break;
  }
  return DriveNotReady;
}

}  // namespace quillo::platform
