#include "fat_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_map>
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
// Contiguous clusters of a directory are read this much at a time.
constexpr std::uint64_t ReadAhead = 64 << 10;

enum class FatType { Fat12, Fat16, Fat32 };
// The count of data clusters alone decides the FAT type: FAT12 below 4085, FAT16 below 65525,
// FAT32 from there up to the most that 28-bit entries can number, 0x0FFFFFF5 (clusters 2 to
// 0x0FFFFFF6; 0x0FFFFFF7 and up mark a bad cluster and the end of a chain).
constexpr std::uint64_t Fat16LeastClusters = 4085, Fat32LeastClusters = 65525, Fat32MostClusters = 0x0FFFFFF5;

// The clusters that a chain has passed, in one flat table with room for twice as many as the
// chain may hold, so that a loop is seen without an allocation per cluster.
class ClusterSet {
 public:
  explicit ClusterSet(std::size_t most) {
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, 0);  // 0 is never a data cluster
  }
  // False when the cluster is there already.
  bool Insert(std::uint32_t cluster) {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = (cluster * std::size_t{0x9E3779B97F4A7C15u}) >> 20 & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask)
      if (slots_[at] == cluster) return false;
    slots_[at] = cluster;
    return true;
  }

 private:
  std::vector<std::uint32_t> slots_;
};

// Where things are, in bytes from the start of the volume.
struct Volume {
  std::uint32_t BytesPerSector = 0;
  std::uint32_t SectorsPerCluster = 0;
  std::uint64_t FatOffset = 0;      // of the first FAT
  std::uint64_t RootOffset = 0;     // of the fixed root region (FAT12 and FAT16)
  std::uint32_t RootEntries = 0;
  std::uint64_t DataOffset = 0;     // of cluster 2
  std::uint32_t ClusterCount = 0;
  std::uint32_t RootCluster = 0;    // FAT32
  FatType Type = FatType::Fat12;

  std::uint64_t ClusterBytes() const { return std::uint64_t{BytesPerSector} * SectorsPerCluster; }
  std::uint64_t ClusterOffset(std::uint32_t cluster) const {
    return DataOffset + std::uint64_t{cluster - 2} * ClusterBytes();
  }
  bool IsDataCluster(std::uint32_t cluster) const { return cluster >= 2 && cluster < ClusterCount + 2; }
};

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
Judgement CheckLayout(const Bpb& b, std::uint64_t length, Volume& v) {
  v.BytesPerSector = b.BytesPerSector;
  v.SectorsPerCluster = b.SectorsPerCluster;
  v.RootEntries = b.RootEntries;
  if (b.BytesPerSector < 512 || b.BytesPerSector > 4096 || !IsPowerOfTwo(b.BytesPerSector)) return Judgement::NotFat;
  if (!IsPowerOfTwo(b.SectorsPerCluster) || b.SectorsPerCluster > 128) return Judgement::NotFat;
  if (b.Reserved == 0 || b.Fats == 0 || b.Fats > 4 || b.FatSectors == 0 || b.TotalSectors == 0) return Judgement::NotFat;
  std::uint64_t rootSectors = (std::uint64_t{b.RootEntries} * DirEntrySize + b.BytesPerSector - 1) / b.BytesPerSector;
  std::uint64_t firstData = b.Reserved + b.Fats * b.FatSectors + rootSectors;
  if (firstData >= b.TotalSectors) return Judgement::NotFat;
  std::uint64_t clusters = (b.TotalSectors - firstData) / b.SectorsPerCluster;
  if (clusters == 0 || clusters > Fat32MostClusters) return Judgement::NotFat;
  v.ClusterCount = static_cast<std::uint32_t>(clusters);
  v.Type = clusters < Fat16LeastClusters ? FatType::Fat12 : clusters < Fat32LeastClusters ? FatType::Fat16 : FatType::Fat32;
  std::uint64_t fatBits = v.Type == FatType::Fat12 ? 12 : v.Type == FatType::Fat16 ? 16 : 32;
  if (b.FatSectors * b.BytesPerSector * 8 < (clusters + 2) * fatBits) return Judgement::NotFat;
  v.FatOffset = std::uint64_t{b.Reserved} * b.BytesPerSector;
  v.RootOffset = v.FatOffset + b.Fats * b.FatSectors * b.BytesPerSector;
  v.DataOffset = firstData * b.BytesPerSector;
  if (v.Type == FatType::Fat32) {
    v.RootCluster = b.RootCluster;
    if (b.RootEntries != 0 || !v.IsDataCluster(v.RootCluster)) return Judgement::NotFat;
  } else if (b.RootEntries == 0) {
    return Judgement::NotFat;
  }
  // The partition's bounds are the table's: a volume that claims more is damaged.
  if (b.TotalSectors > length / b.BytesPerSector) return Judgement::Damaged;
  return Judgement::Fat;
}

Judgement ReadBpb(std::span<const std::uint8_t> boot, std::uint64_t length, Volume& v) {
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
bool IsPlausibleEntry(std::span<const std::uint8_t> e, const Volume& v) {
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
DosError CheckDos1Disk(const Window& window, const Volume& v, const Dos1Disk& d, bool& holds) {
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
DosError ReadBootSector(const Window& window, Volume& v, Judgement& judgement) {
  judgement = Judgement::NotFat;
  std::array<std::uint8_t, BootSectorSize + 1> head{};  // the boot sector and the media byte
  if (!window.Holds(0, head.size())) return Success;
  if (window.Read(0, head) != Success) return ReadFault;
  judgement = ReadBpb(std::span(head).first(BootSectorSize), window.Length(), v);
  if (judgement != Judgement::NotFat) return Success;
  for (const Dos1Disk& d : Dos1Disks) {
    if (head[BootSectorSize] != d.Media || window.Length() != std::uint64_t{d.Sectors} * 512) continue;
    Volume laid;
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

class FatDrive final : public Drive {
 public:
  FatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length, const Volume& volume)
      : disk_(std::move(disk)), window_(*disk_, offset, length), volume_(volume), writes_(window_, volume_.BytesPerSector) {
    FatDir& root = *dirs_.emplace_back(std::make_unique<FatDir>());
    root.Cluster = volume_.Type == FatType::Fat32 ? volume_.RootCluster : 0;
    root.IsRoot = true;
  }

  ~FatDrive() override {
    static_cast<void>(Flush());  // a run flushes the drives before it ends; this is a last resort
  }

  DosError Current(DirId& dir) override {
    dir = RootDir;
    return Success;
  }

  DosError Parent(DirId dir, DirId& parent, EntryIndex& index) override {
    if (dir == RootDir || dir >= dirs_.size()) return PathNotFound;
    index = dirs_[dir]->IndexInParent;
    parent = dirs_[dir]->Parent;
    return Success;
  }

  DosError Child(DirId dir, EntryIndex index, DirId& child) override {
    const Entry* e = Find(dir, index);
    if (e == nullptr) return PathNotFound;
    std::uint8_t attribute = e->Bytes[DIR_Attr];
    if (!(attribute & AttrDirectory) || (attribute & AttrVolume)) return PathNotFound;
    std::uint32_t cluster = LoadLe16(e->Bytes, DIR_FstClusLO);
    if (volume_.Type == FatType::Fat32) cluster |= static_cast<std::uint32_t>(LoadLe16(e->Bytes, DIR_FstClusHI)) << 16;
    if (cluster == 0 || (volume_.Type == FatType::Fat32 && cluster == volume_.RootCluster)) {
      child = RootDir;  // a ".." of a first-level directory names the root by cluster 0
      return Success;
    }
    if (!volume_.IsDataCluster(cluster)) return PathNotFound;
    auto [it, added] = byCluster_.try_emplace(cluster, static_cast<DirId>(dirs_.size()));
    if (added) {
      FatDir& d = *dirs_.emplace_back(std::make_unique<FatDir>());
      d.Cluster = cluster;
      d.Parent = dir;
      d.IndexInParent = index;
    }
    child = it->second;
    return Success;
  }

  DosError List(DirId dir, const Listing*& listing) override {
    if (dir >= dirs_.size()) return PathNotFound;  // search state from another run
    FatDir& d = *dirs_[dir];
    if (!d.Loaded) {
      Load(d);
      d.Loaded = true;
    }
    listing = &d.Names;
    return d.Error;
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
    std::array<std::uint8_t, 4> bytes;
    StoreLe16(bytes, 0, static_cast<std::uint16_t>(stamp & 0xFFFF));
    StoreLe16(bytes, 2, static_cast<std::uint16_t>(stamp >> 16));
    if (std::equal(bytes.begin(), bytes.end(), e->Bytes.begin() + DIR_WrtTime)) return Success;
    return Store(*e, DIR_WrtTime, bytes);
  }

  DosError Flush() override { return writes_.Flush(); }

 private:
  // An entry as on disk and as written since, and where it stands in the volume.
  struct Entry {
    std::array<std::uint8_t, DirEntrySize> Bytes;
    std::uint64_t Slot;
  };

  struct FatDir {
    std::uint32_t Cluster = 0;  // 0: the fixed root region
    bool IsRoot = false;
    DirId Parent = RootDir;
    EntryIndex IndexInParent = NoEntry;
    bool Loaded = false;
    DosError Error = Success;           // a read fault cut the listing short
    Listing Names;
    std::vector<Entry> Entries;  // beside Names
  };

  Entry* Find(DirId dir, EntryIndex index) {
    if (dir >= dirs_.size() || index >= dirs_[dir]->Entries.size()) return nullptr;
    return &dirs_[dir]->Entries[index];
  }

  // Changes bytes of the entry at an offset in it. The whole entry must still be as the drive
  // listed and changed it: one that another program has deleted or rewritten under the run is
  // no longer the one listed (2), and nothing is written over it.
  DosError Store(Entry& e, std::size_t at, std::span<const std::uint8_t> bytes) {
    if (DosError error = writes_.Change(e.Slot, e.Bytes, at, bytes)) return error;
    std::copy(bytes.begin(), bytes.end(), e.Bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return Success;
  }

  DosError ReadFat(std::uint64_t at, std::span<std::uint8_t> into) { return fat_.Read(at, into); }

  // The next cluster of a chain: 0 at its end or at anything that is not a data cluster.
  // Success; 161 read fault.
  DosError NextCluster(std::uint32_t cluster, std::uint32_t& next) {
    std::array<std::uint8_t, 4> bytes{};
    next = 0;
    switch (volume_.Type) {
      case FatType::Fat12: {
        if (ReadFat(volume_.FatOffset + cluster + cluster / 2, std::span(bytes).first(2))) return ReadFault;
        std::uint16_t pair = LoadLe16(bytes, 0);
        next = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
        break;
      }
      case FatType::Fat16:
        if (ReadFat(volume_.FatOffset + std::uint64_t{cluster} * 2, std::span(bytes).first(2))) return ReadFault;
        next = LoadLe16(bytes, 0);
        break;
      case FatType::Fat32:
        if (ReadFat(volume_.FatOffset + std::uint64_t{cluster} * 4, bytes)) return ReadFault;
        next = LoadLe32(bytes, 0) & 0x0FFFFFFF;
        break;
    }
    if (!volume_.IsDataCluster(next)) next = 0;
    return Success;
  }

  // Reads one directory; a chain that loops, leaves the volume or grows past the largest
  // directory FAT allows ends it, a read fault cuts it short. The chain is followed first, so
  // that contiguous clusters are read together and the listing is sized once.
  void Load(FatDir& d) {
    if (d.Cluster == 0) {
      std::uint64_t length = std::uint64_t{volume_.RootEntries} * DirEntrySize;
      Reserve(d, length);
      ReadStretch(d, volume_.RootOffset, length);
      return;
    }
    struct Run {
      std::uint32_t First, Count;
    };
    std::vector<Run> runs;
    const std::uint64_t clusterBytes = volume_.ClusterBytes();
    ClusterSet seen(static_cast<std::size_t>((MaxDirEntries * DirEntrySize + clusterBytes - 1) / clusterBytes));
    std::uint64_t total = 0;
    DosError error = Success;
    for (std::uint32_t cluster = d.Cluster; cluster != 0 && total < MaxDirEntries * DirEntrySize &&
                                            seen.Insert(cluster);) {
      total += clusterBytes;
      if (!runs.empty() && runs.back().First + runs.back().Count == cluster &&
          (runs.back().Count + 1) * clusterBytes <= ReadAhead)
        ++runs.back().Count;
      else
        runs.push_back({cluster, 1});
      if ((error = NextCluster(cluster, cluster)) != Success) break;
    }
    Reserve(d, std::min(total, MaxDirEntries * DirEntrySize));
    for (const Run& run : runs)
      if (!ReadStretch(d, volume_.ClusterOffset(run.First), run.Count * clusterBytes)) return;
    d.Error = error;
  }

  // Room for the entries of so many bytes of directory, however few are live.
  static void Reserve(FatDir& d, std::uint64_t bytes) {
    std::size_t entries = static_cast<std::size_t>(std::min<std::uint64_t>(bytes / DirEntrySize, MaxDirEntries));
    d.Entries.reserve(entries);
    d.Names.Reserve(entries);
  }

  // Takes the entries of a stretch of a directory, read ReadAhead bytes at a time; a stretch
  // that cannot be read is read sector by sector up to the sector that fails. False at the end
  // of the directory or at a read fault.
  bool ReadStretch(FatDir& d, std::uint64_t at, std::uint64_t length) {
    for (std::uint64_t done = 0; done < length;) {
      std::size_t piece = static_cast<std::size_t>(std::min(ReadAhead, length - done));
      if (!buffer_) buffer_.reset(new std::uint8_t[ReadAhead]);
      std::span<std::uint8_t> stretch(buffer_.get(), piece);
      if (window_.Read(at + done, stretch) != Success) {
        std::span<std::uint8_t> sector(buffer_.get(), volume_.BytesPerSector);
        for (std::size_t part = 0; part < piece; part += sector.size()) {
          if (window_.Read(at + done + part, sector) != Success) {
            d.Error = ReadFault;
            return false;
          }
          if (!Scan(d, sector, at + done + part)) return false;
        }
        d.Error = ReadFault;
        return false;
      }
      if (!Scan(d, stretch, at + done)) return false;
      done += piece;
    }
    return true;
  }

  // Takes the entries of one stretch of a directory; false at the end of the directory.
  bool Scan(FatDir& d, std::span<const std::uint8_t> region, std::uint64_t offset) {
    for (std::size_t at = 0; at + DirEntrySize <= region.size(); at += DirEntrySize) {
      if (scanned_ >= MaxScanned) return false;  // bounded work on any image
      ++scanned_;
      const std::uint8_t* raw = region.data() + at;
      if (raw[0] == 0x00) return false;
      if (raw[0] == 0xE5) continue;
      if ((raw[DIR_Attr] & 0x3F) == AttrLongName) continue;
      bool label = (raw[DIR_Attr] & AttrVolume) != 0;
      if (label && !d.IsRoot) continue;
      DosName name;
      std::memcpy(name.data(), raw + DIR_Name, name.size());
      if (name[0] == 0x05) name[0] = 0xE5;  // a name whose first byte is E5h
      // A name that holds a path delimiter would be read, joined to its directory, as a path
      // to another entry: such an entry is never returned, as a long-name entry is not.
      std::uint8_t judged = ClassifyName(name);
      if (!(judged & NameAddressable)) continue;
      d.Names.Add(name, label, (judged & NamePlain) != 0);
      Entry& e = d.Entries.emplace_back();
      std::memcpy(e.Bytes.data(), raw, DirEntrySize);
      e.Slot = offset + at;
      if (d.Entries.size() >= MaxDirEntries) return false;
    }
    return true;
  }

  std::unique_ptr<Medium> disk_;
  Window window_;
  Volume volume_;
  HeldWrites writes_;
  BlockReads fat_{window_};  // the FAT's entries
  std::unique_ptr<std::uint8_t[]> buffer_;  // ReadAhead bytes of a directory
  std::size_t scanned_ = 0;
  std::vector<std::unique_ptr<FatDir>> dirs_;  // a listing stays where it is while more are read
  std::unordered_map<std::uint32_t, DirId> byCluster_;
};

}  // namespace

Recognition ProbeFatVolume(const Window& stretch) {
  Volume volume;
  Judgement judgement;
  if (ReadBootSector(stretch, volume, judgement) != Success) return Recognition::Unreadable;
  switch (judgement) {
    case Judgement::Fat: return Recognition::Volume;
    case Judgement::Damaged: return Recognition::Damaged;
    case Judgement::NotFat: break;
  }
  return Recognition::None;
}

std::unique_ptr<Drive> MakeFatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length) {
  Volume volume;
  Judgement judgement;
  if (ReadBootSector(Window(*disk, offset, length), volume, judgement) != Success || judgement != Judgement::Fat) return nullptr;
  return std::make_unique<FatDrive>(std::move(disk), offset, length, volume);
}

}  // namespace quillo::platform
