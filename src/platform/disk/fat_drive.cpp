#include "fat_drive.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "le_bytes.h"
#include "partition_table.h"

namespace quillo::platform {

namespace {

// Boot sector fields.
constexpr std::size_t BPB_BytsPerSec = 11, BPB_SecPerClus = 13, BPB_RsvdSecCnt = 14,
                      BPB_NumFATs = 16, BPB_RootEntCnt = 17, BPB_TotSec16 = 19, BPB_FATSz16 = 22,
                      BPB_TotSec32 = 32, BPB_FATSz32 = 36, BPB_RootClus = 44;
constexpr std::size_t BootSectorSize = 512;
// Directory entry fields.
constexpr std::size_t DirEntrySize = 32, DIR_Name = 0, DIR_Attr = 11, DIR_FstClusHI = 20, DIR_WrtTime = 22,
                      DIR_WrtDate = 24, DIR_FstClusLO = 26, DIR_FileSize = 28;
constexpr std::uint8_t AttrLongName = 0x0F;
// The most entries a FAT directory can hold, and a bound on the entries read on any image.
constexpr std::size_t MaxDirEntries = 65536;
constexpr std::size_t MaxScanned = MaxDirEntries * 64;
// The count of data clusters alone decides the FAT type: FAT12 below 4085, FAT16 below 65525,
// FAT32 from there up to the most that 28-bit entries can number, 0x0FFFFFF5 (clusters 2 to
// 0x0FFFFFF6; 0x0FFFFFF7 and up mark a bad cluster and the end of a chain).
constexpr std::uint64_t Fat16LeastClusters = 4085, Fat32LeastClusters = 65525, Fat32MostClusters = 0x0FFFFFF5;

// The values of a BPB that the layout follows from.
struct Bpb {
  std::uint32_t BytesPerSector = 0;
  std::uint32_t SectorsPerCluster = 0;
  std::uint32_t Reserved = 0;
  std::uint32_t Fats = 0;
  std::uint32_t RootEntries = 0;
  std::uint64_t TotalSectors = 0;
  std::uint64_t FatSectors = 0;
  std::uint32_t RootCluster = 0;
};

enum class Judgement {
  Fat,      // a FAT volume that fits its partition
  Damaged,  // a consistent BPB that claims more than the partition holds
  NotFat,
};

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Where the FATs, the root and the data stand by the BPB's values, each value that the rest
// relies on checked before anything else is read.
Judgement CheckLayout(const Bpb& b, std::uint64_t length, ClusterLayout& v) {
  v.SectorBytes = b.BytesPerSector;
  v.RootEntries = b.RootEntries;
  if (b.BytesPerSector < 512 || b.BytesPerSector > 4096 || !IsPowerOfTwo(b.BytesPerSector)) return Judgement::NotFat;
  if (!IsPowerOfTwo(b.SectorsPerCluster) || b.SectorsPerCluster > 128) return Judgement::NotFat;
  v.ClusterShift = static_cast<unsigned>(std::countr_zero(b.BytesPerSector * b.SectorsPerCluster));
  if (b.Reserved == 0 || b.Fats == 0 || b.Fats > 4 || b.FatSectors == 0 || b.TotalSectors == 0) return Judgement::NotFat;
  std::uint64_t rootSectors = (std::uint64_t{b.RootEntries} * DirEntrySize + b.BytesPerSector - 1) / b.BytesPerSector;
  std::uint64_t firstData = b.Reserved + b.Fats * b.FatSectors + rootSectors;
  if (firstData >= b.TotalSectors) return Judgement::NotFat;
  std::uint64_t clusters = (b.TotalSectors - firstData) / b.SectorsPerCluster;
  if (clusters == 0 || clusters > Fat32MostClusters) return Judgement::NotFat;
  v.ClusterCount = static_cast<std::uint32_t>(clusters);
  v.Chains = clusters < Fat16LeastClusters ? ChainFormat::Fat12 : clusters < Fat32LeastClusters ? ChainFormat::Fat16 : ChainFormat::Fat32;
  std::uint64_t fatBits = v.Chains == ChainFormat::Fat12 ? 12 : v.Chains == ChainFormat::Fat16 ? 16 : 32;
  if (b.FatSectors * b.BytesPerSector * 8 < (clusters + 2) * fatBits) return Judgement::NotFat;
  v.FatOffset = std::uint64_t{b.Reserved} * b.BytesPerSector;
  v.RootOffset = v.FatOffset + b.Fats * b.FatSectors * b.BytesPerSector;
  v.HeapOffset = firstData * b.BytesPerSector;
  v.RootCluster = 0;
  if (v.Chains == ChainFormat::Fat32) {
    v.RootCluster = b.RootCluster;
    if (b.RootEntries != 0 || !v.IsDataCluster(v.RootCluster)) return Judgement::NotFat;
  } else if (b.RootEntries == 0) {
    return Judgement::NotFat;
  }
  // The partition's bounds are the table's: a volume that claims more is damaged.
  if (b.TotalSectors > length / b.BytesPerSector) return Judgement::Damaged;
  return Judgement::Fat;
}

Judgement ReadBpb(std::span<const std::uint8_t> boot, std::uint64_t length, ClusterLayout& v) {
  Bpb b;
  b.BytesPerSector = LoadLe16(boot, BPB_BytsPerSec);
  b.SectorsPerCluster = boot[BPB_SecPerClus];
  b.Reserved = LoadLe16(boot, BPB_RsvdSecCnt);
  b.Fats = boot[BPB_NumFATs];
  b.RootEntries = LoadLe16(boot, BPB_RootEntCnt);
  b.TotalSectors = LoadLe16(boot, BPB_TotSec16);
  if (b.TotalSectors == 0) b.TotalSectors = LoadLe32(boot, BPB_TotSec32);
  b.FatSectors = LoadLe16(boot, BPB_FATSz16);
  if (b.FatSectors == 0) b.FatSectors = LoadLe32(boot, BPB_FATSz32);
  b.RootCluster = LoadLe32(boot, BPB_RootClus);
  return CheckLayout(b, length, v);
}

// The disks DOS 1.x wrote have no BPB; later DOS knows them by the media byte that starts the
// FAT: one reserved sector, two FATs, 512-byte sectors, 40 tracks.
struct Dos1Disk {
  std::uint8_t Media;
  std::uint32_t Sectors, SectorsPerCluster, FatSectors, RootEntries;
};
constexpr Dos1Disk Dos1Disks[] = {
    {0xFE, 320, 1, 1, 64},   // 160 KB: 8 sectors per track, one side
    {0xFC, 360, 1, 2, 64},   // 180 KB: 9 sectors, one side
    {0xFF, 640, 2, 1, 112},  // 320 KB: 8 sectors, two sides
    {0xFD, 720, 2, 2, 112},  // 360 KB: 9 sectors, two sides
};

// Whether a root directory entry is one DOS could have written: a name of name characters
// (05h standing for a first E5h), attribute bits DOS defines (or a long name's), and a first
// cluster on the volume wherever the entry has data.
bool IsPlausibleEntry(std::span<const std::uint8_t> e, const ClusterLayout& v) {
  std::uint8_t attribute = e[DIR_Attr];
  if ((attribute & 0x3F) == AttrLongName) return (attribute & 0xC0) == 0;
  if ((attribute & 0xC0) != 0 || (attribute & (AttrDirectory | AttrVolume)) == (AttrDirectory | AttrVolume)) return false;
  if (e[DIR_Name] == ' ') return false;
  for (std::size_t i = 0; i < 11; ++i) {
    std::uint8_t c = e[DIR_Name + i];
    if ((i != 0 || c != 0x05) && (!IsNameChar(c) || c == '*' || c == '?')) return false;
  }
  std::uint32_t cluster = LoadLe16(e, DIR_FstClusLO);
  std::uint32_t size = LoadLe32(e, DIR_FileSize);
  if (attribute & AttrVolume) return cluster == 0 && size == 0;
  if (attribute & AttrDirectory) return v.IsDataCluster(cluster);
  if (size == 0) return cluster == 0 || v.IsDataCluster(cluster);
  return v.IsDataCluster(cluster) && size <= std::uint64_t{v.ClusterCount} * v.ClusterBytes();
}

// Whether the window, laid out as the DOS 1.x disk, holds what DOS leaves on one: the FAT
// starts with the media byte and FFh FFh, its two copies are equal, and every root entry up
// to the first free one is plausible. A data file of the same size and media byte, which its
// size alone would admit, fails these. Success; 161 read fault.
DosError CheckDos1Disk(const Window& window, const ClusterLayout& v, const Dos1Disk& d, bool& holds) {
  holds = false;
  std::uint64_t fatBytes = std::uint64_t{d.FatSectors} * 512;
  std::vector<std::uint8_t> fats(static_cast<std::size_t>(2 * fatBytes));
  std::vector<std::uint8_t> root(std::size_t{d.RootEntries} * DirEntrySize);
  if (window.Read(v.FatOffset, fats) != Success || window.Read(v.RootOffset, root) != Success) return ReadFault;
  if (fats[0] != d.Media || fats[1] != 0xFF || fats[2] != 0xFF) return Success;
  if (!std::equal(fats.begin(), fats.begin() + static_cast<std::ptrdiff_t>(fatBytes),
                  fats.begin() + static_cast<std::ptrdiff_t>(fatBytes)))
    return Success;
  for (std::size_t at = 0; at < root.size() && root[at] != 0x00; at += DirEntrySize)
    if (root[at] != 0xE5 && !IsPlausibleEntry(std::span(root).subspan(at, DirEntrySize), v)) return Success;
  holds = true;
  return Success;
}

// What the window's boot sector (and the media byte behind it) makes of it: a volume with a
// BPB, else (only then) a DOS 1.x disk of exactly its size that holds what DOS leaves on one.
// Success; 161 read fault.
DosError ReadBootSector(const Window& window, ClusterLayout& v, Judgement& judgement) {
  judgement = Judgement::NotFat;
  std::array<std::uint8_t, BootSectorSize + 1> head{};  // the boot sector and the media byte
  if (!window.Holds(0, head.size())) return Success;
  if (window.Read(0, head) != Success) return ReadFault;
  judgement = ReadBpb(std::span(head).first(BootSectorSize), window.Length(), v);
  if (judgement != Judgement::NotFat) return Success;
  for (const Dos1Disk& d : Dos1Disks) {
    if (head[BootSectorSize] != d.Media || window.Length() != std::uint64_t{d.Sectors} * 512) continue;
    ClusterLayout laid;
    if (CheckLayout({512, d.SectorsPerCluster, 1, 2, d.RootEntries, d.Sectors, d.FatSectors, 0}, window.Length(), laid) !=
        Judgement::Fat)
      break;
    bool holds = false;
    if (DosError error = CheckDos1Disk(window, laid, d, holds)) return error;
    if (holds) {
      v = laid;
      judgement = Judgement::Fat;
    }
    break;
  }
  return Success;
}

class FatDrive final : public ClusterDrive {
 public:
  FatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length, const ClusterLayout& layout)
      : ClusterDrive(std::move(disk), offset, length, layout, MaxScanned) {
    auto root = std::make_unique<FatDir>();
    root->FirstCluster = layout.RootCluster;
    root->Length = layout.RootCluster == 0 ? std::uint64_t{layout.RootEntries} * DirEntrySize : MaxDirEntries * DirEntrySize;
    root->IsRoot = true;
    AddDir(RootKey, std::move(root));
  }

  DosError Child(DirId dir, EntryIndex index, DirId& child) override {
    const Entry* e = Find(dir, index);
    if (e == nullptr) return PathNotFound;
    std::uint8_t attribute = e->Bytes[DIR_Attr];
    if (!(attribute & AttrDirectory) || (attribute & AttrVolume)) return PathNotFound;
    std::uint32_t cluster = LoadLe16(e->Bytes, DIR_FstClusLO);
    if (Layout().Chains == ChainFormat::Fat32) cluster |= static_cast<std::uint32_t>(LoadLe16(e->Bytes, DIR_FstClusHI)) << 16;
    if (cluster == 0 || cluster == Layout().RootCluster) {
      child = RootDir;  // a ".." of a first-level directory names the root by cluster 0
      return Success;
    }
    if (!Layout().IsDataCluster(cluster)) return PathNotFound;
    child = DirFor(cluster, [&] {
      auto d = std::make_unique<FatDir>();
      d->FirstCluster = cluster;
      d->Length = MaxDirEntries * DirEntrySize;
      d->Parent = dir;
      d->IndexInParent = index;
      return d;
    });
    return Success;
  }

  DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) override {
    const Entry* e = Find(dir, index);
    if (e == nullptr) return FileNotFound;
    info.Attribute = e->Bytes[DIR_Attr];
    info.Stamp = static_cast<PackedStamp>(LoadLe16(e->Bytes, DIR_WrtDate)) << 16 | LoadLe16(e->Bytes, DIR_WrtTime);
    info.Size = LoadLe32(e->Bytes, DIR_FileSize);
    return Success;
  }

  DosError ReadAttribute(DirId dir, EntryIndex index, std::uint8_t& attribute) override {
    const Entry* e = Find(dir, index);
    if (e == nullptr) return FileNotFound;
    attribute = e->Bytes[DIR_Attr];
    return Success;
  }

  DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t attribute) override {
    Entry* e = Find(dir, index);
    if (e == nullptr) return FileNotFound;
    if (attribute == e->Bytes[DIR_Attr]) return Success;
    return Store(*e, DIR_Attr, std::span(&attribute, 1));
  }

  DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) override {
    Entry* e = Find(dir, index);
    if (e == nullptr) return FileNotFound;
    // The drive's own four bytes, not a local's: a change hands them on by address, which
    // would have every stamp write guard its stack.
    std::array<std::uint8_t, 4>& bytes = stampBytes_;
    StoreLe16(bytes, 0, static_cast<std::uint16_t>(stamp & 0xFFFF));
    StoreLe16(bytes, 2, static_cast<std::uint16_t>(stamp >> 16));
    if (std::memcmp(bytes.data(), e->Bytes.data() + DIR_WrtTime, 4) == 0) return Success;
    return Store(*e, DIR_WrtTime, bytes);
  }

 private:
  // The fixed root region has no cluster: no cluster number is this key.
  static constexpr std::uint64_t RootKey = ~std::uint64_t{0};

  // An entry as on disk and as written since, and where it stands in the volume.
  struct Entry {
    // Made from the raw entry at once: a directory makes one for every entry it lists.
    Entry(const std::uint8_t* raw, std::uint64_t slot) : Slot(slot), Gone(false) {
      std::memcpy(Bytes.data(), raw, DirEntrySize);
    }
    std::array<std::uint8_t, DirEntrySize> Bytes;
    std::uint64_t Slot;
    bool Gone;  // a change found the medium no longer holding it as listed
  };

  struct FatDir final : ClusterDir {
    std::vector<Entry> Entries;  // beside Names
  };

  // What WriteStamp hands to a change.
  std::array<std::uint8_t, 4> stampBytes_{};

  // The directory Find found last, once listed, and its entries, which no longer change.
  DirId lastDir_ = 0;
  Entry* lastEntries_ = nullptr;
  std::size_t lastCount_ = 0;

  // The entry, or null for one the drive never listed or that has gone. The directory found
  // last is kept: a run asks about the entries of one directory, each several times. A
  // directory stays where it is for the drive's life, and its entries are all listed at once.
  Entry* Find(DirId dir, EntryIndex index) {
    if (dir != lastDir_ || lastEntries_ == nullptr) [[unlikely]] {
      auto* d = static_cast<FatDir*>(Dir(dir));
      if (d == nullptr || !d->Loaded) return nullptr;  // a directory not listed has no entries yet
      lastDir_ = dir;
      lastEntries_ = d->Entries.data();
      lastCount_ = d->Entries.size();
    }
    if (index >= lastCount_ || lastEntries_[index].Gone) return nullptr;
    return &lastEntries_[index];
  }

  // Changes bytes of the entry at an offset in it. The whole entry must still be as the drive
  // listed and changed it: one that another program has deleted or rewritten under the run is
  // no longer the one listed (2), and nothing is written over it.
  DosError Store(Entry& e, std::size_t at, std::span<const std::uint8_t> bytes) {
    if (DosError error = Change(e.Slot, e.Bytes, at, bytes)) {
      e.Gone = error == FileNotFound;
      return error;
    }
    if (bytes.size() == 4) std::memcpy(e.Bytes.data() + at, bytes.data(), 4);  // a stamp
    else for (std::size_t i = 0; i < bytes.size(); ++i) e.Bytes[at + i] = bytes[i];  // a byte
    return Success;
  }

  // Reads one directory; a chain that loops, leaves the volume or grows past the largest
  // directory FAT allows ends it, a read fault cuts it short. The chain is followed first, so
  // that contiguous clusters are read together and the listing is sized once.
  void Load(ClusterDir& dir) override {
    FatDir& d = static_cast<FatDir&>(dir);
    std::vector<DirStretch> stretches;
    DosError error = Success;
    if (d.FirstCluster == 0) stretches.push_back({Layout().RootOffset, d.Length});
    else error = Gather(d.FirstCluster, d.Length, false, stretches);
    std::uint64_t total = 0;
    for (const DirStretch& s : stretches) total += s.Length;
    std::size_t entries = static_cast<std::size_t>(std::min<std::uint64_t>(total / DirEntrySize, MaxDirEntries));
    d.Entries.reserve(entries);
    d.Names.Reserve(entries);
    if (DosError read = ReadEntries(stretches, [&](std::span<const std::uint8_t> raw, std::uint64_t slot) {
          return Take(d, raw.data(), slot);
        });
        read != Success)
      error = read;
    d.Error = error;
  }

  // Takes one entry of a directory; false at the end of the directory.
  static bool Take(FatDir& d, const std::uint8_t* raw, std::uint64_t slot) {
    if (raw[0] == 0x00) return false;
    if (raw[0] == 0xE5) return true;
    if ((raw[DIR_Attr] & 0x3F) == AttrLongName) return true;
    bool label = (raw[DIR_Attr] & AttrVolume) != 0;
    if (label && !d.IsRoot) return true;
    DosName name;
    std::memcpy(name.data(), raw + DIR_Name, name.size());
    if (name[0] == 0x05) name[0] = 0xE5;  // a name whose first byte is E5h
    // A name that holds a path delimiter would be read, joined to its directory, as a path
    // to another entry: such an entry is never returned, as a long-name entry is not.
    std::uint8_t judged = ClassifyName(name);
    if (!(judged & NameAddressable)) return true;
    d.Names.Add(name, label, (judged & NamePlain) != 0);
    d.Entries.emplace_back(raw, slot);
    return d.Entries.size() < MaxDirEntries;
  }
};

}  // namespace

Recognition ProbeFatVolume(const Window& stretch, ClusterLayout& layout) {
  Judgement judgement;
  if (ReadBootSector(stretch, layout, judgement) != Success) return Recognition::Unreadable;
  switch (judgement) {
    case Judgement::Fat: return Recognition::Volume;
    case Judgement::Damaged: return Recognition::Damaged;
    case Judgement::NotFat: break;
  }
  return Recognition::None;
}

std::unique_ptr<Drive> MakeFatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length,
                                    const ClusterLayout& layout) {
  return std::make_unique<FatDrive>(std::move(disk), offset, length, layout);
}

std::unique_ptr<Drive> MakeFatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length) {
  ClusterLayout layout;
  if (ProbeFatVolume(Window(*disk, offset, length), layout) != Recognition::Volume) return nullptr;
  return MakeFatDrive(std::move(disk), offset, length, layout);
}

}  // namespace quillo::platform
