#include "fat_drive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillo::platform {

namespace {

std::uint16_t Load16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Load32(std::span<const std::uint8_t> b, std::size_t at) {
  return Load16(b, at) | static_cast<std::uint32_t>(Load16(b, at + 2)) << 16;
}
void Store16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Boot sector fields.
constexpr std::size_t BPB_BytsPerSec = 11, BPB_SecPerClus = 13, BPB_RsvdSecCnt = 14,
                      BPB_NumFATs = 16, BPB_RootEntCnt = 17, BPB_TotSec16 = 19, BPB_FATSz16 = 22,
                      BPB_TotSec32 = 32, BPB_FATSz32 = 36, BPB_RootClus = 44;
// Partition table of an MBR.
constexpr std::size_t MbrTable = 446, MbrEntrySize = 16, MbrType = 4, MbrFirstSector = 8;
// Directory entry fields.
constexpr std::size_t DirEntrySize = 32, DIR_Attr = 11, DIR_FstClusHI = 20, DIR_WrtTime = 22,
                      DIR_WrtDate = 24, DIR_FstClusLO = 26, DIR_FileSize = 28;
constexpr std::uint8_t AttrLongName = 0x0F;
// The most entries a FAT directory can hold.
constexpr std::size_t MaxDirEntries = 65536;

enum class FatType { Fat12, Fat16, Fat32 };

struct Volume {
  std::uint64_t Offset = 0;  // of the boot sector in the image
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

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Checks every boot sector value that the rest relies on, before anything else is read.
bool ParseBootSector(std::span<const std::uint8_t> boot, std::uint64_t offset, std::uint64_t imageSize,
                     Volume& v) {
  v.Offset = offset;
  v.BytesPerSector = Load16(boot, BPB_BytsPerSec);
  v.SectorsPerCluster = boot[BPB_SecPerClus];
  std::uint32_t reserved = Load16(boot, BPB_RsvdSecCnt);
  std::uint32_t fats = boot[BPB_NumFATs];
  v.RootEntries = Load16(boot, BPB_RootEntCnt);
  std::uint64_t total = Load16(boot, BPB_TotSec16);
  if (total == 0) total = Load32(boot, BPB_TotSec32);
  std::uint64_t fatSize = Load16(boot, BPB_FATSz16);
  if (fatSize == 0) fatSize = Load32(boot, BPB_FATSz32);

  if (v.BytesPerSector < 512 || v.BytesPerSector > 4096 || !IsPowerOfTwo(v.BytesPerSector)) return false;
  if (!IsPowerOfTwo(v.SectorsPerCluster) || v.SectorsPerCluster > 128) return false;
  if (reserved == 0 || fats == 0 || fats > 4 || fatSize == 0 || total == 0) return false;
  std::uint64_t rootSectors = (std::uint64_t{v.RootEntries} * DirEntrySize + v.BytesPerSector - 1) / v.BytesPerSector;
  std::uint64_t firstData = reserved + fats * fatSize + rootSectors;
  if (firstData >= total) return false;
  if (offset + total * v.BytesPerSector > imageSize) return false;
  std::uint64_t clusters = (total - firstData) / v.SectorsPerCluster;
  if (clusters == 0 || clusters > 0x0FFFFFF5) return false;
  v.ClusterCount = static_cast<std::uint32_t>(clusters);
  v.Type = clusters < 4085 ? FatType::Fat12 : clusters < 65525 ? FatType::Fat16 : FatType::Fat32;
  std::uint64_t fatBits = v.Type == FatType::Fat12 ? 12 : v.Type == FatType::Fat16 ? 16 : 32;
  if (fatSize * v.BytesPerSector * 8 < (clusters + 2) * fatBits) return false;
  v.FatOffset = offset + std::uint64_t{reserved} * v.BytesPerSector;
  v.RootOffset = v.FatOffset + fats * fatSize * v.BytesPerSector;
  v.DataOffset = offset + firstData * v.BytesPerSector;
  if (v.Type == FatType::Fat32) {
    v.RootCluster = Load32(boot, BPB_RootClus);
    if (v.RootEntries != 0 || !v.IsDataCluster(v.RootCluster)) return false;
  } else if (v.RootEntries == 0) {
    return false;
  }
  return true;
}

bool IsFatPartitionType(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

class FatDrive final : public Drive {
 public:
  FatDrive(int fd, bool writeProtected, std::uint64_t size, const Volume& volume)
      : fd_(fd), writeProtected_(writeProtected), size_(size), volume_(volume) {

    FatDir& root = dirs_.emplace_back();
    root.Cluster = volume_.Type == FatType::Fat32 ? volume_.RootCluster : 0;
    root.IsRoot = true;
  }

  ~FatDrive() override {
    static_cast<void>(Flush());  // a run flushes the drives before it ends; this is a last resort
    if (map_ != nullptr) munmap(map_, size_);
    close(fd_);  // also drops the lock
  }

  DosError Current(DirId& dir) override {
    dir = RootDir;
    return Success;
  }

  DosError Parent(DirId dir, DirId& parent, EntryIndex& index) override {
    if (dir == RootDir || dir >= dirs_.size()) return PathNotFound;
    index = dirs_[dir].IndexInParent;
    parent = dirs_[dir].Parent;
    return Success;
  }

  DosError Child(DirId dir, EntryIndex index, DirId& child) override {
    const Entry& e = dirs_[dir].Entries[index];
    if (!(e[DIR_Attr] & AttrDirectory) || (e[DIR_Attr] & AttrVolume)) return PathNotFound;
    std::uint32_t cluster = Load16(e, DIR_FstClusLO);
    if (volume_.Type == FatType::Fat32) cluster |= static_cast<std::uint32_t>(Load16(e, DIR_FstClusHI)) << 16;
    if (cluster == 0 || (volume_.Type == FatType::Fat32 && cluster == volume_.RootCluster)) {
      child = RootDir;  // a ".." of a first-level directory names the root by cluster 0
      return Success;
    }
    if (!volume_.IsDataCluster(cluster)) return PathNotFound;
    auto [it, added] = byCluster_.try_emplace(cluster, static_cast<DirId>(dirs_.size()));
    if (added) {
      FatDir& d = dirs_.emplace_back();
      d.Cluster = cluster;
      d.Parent = dir;
      d.IndexInParent = index;
    }
    child = it->second;
    return Success;
  }

  DosError List(DirId dir, const Listing*& listing) override {
    if (dir >= dirs_.size()) return PathNotFound;  // search state from another run
    FatDir& d = dirs_[dir];
    if (!d.Loaded) {
      Load(d);
      d.Loaded = true;
    }
    listing = &d.Names;
    return Success;
  }

  DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) override {
    const Entry& e = dirs_[dir].Entries[index];
    info.Attribute = e[DIR_Attr];
    info.Stamp = static_cast<PackedStamp>(Load16(e, DIR_WrtDate)) << 16 | Load16(e, DIR_WrtTime);
    info.Size = Load32(e, DIR_FileSize);
    return Success;
  }

  DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t word) override {
    Entry& e = dirs_[dir].Entries[index];
    std::uint8_t stored = StoredAttributes(e[DIR_Attr], word);
    if (stored == e[DIR_Attr]) return Success;
    if (writeProtected_) return WriteProtected;
    if (DosError error = WriteBytes(dirs_[dir].Slots[index] + DIR_Attr, &stored, 1)) return error;
    e[DIR_Attr] = stored;
    return Success;
  }

  DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) override {
    Entry& e = dirs_[dir].Entries[index];
    std::array<std::uint8_t, 4> bytes;
    Store16(bytes, 0, static_cast<std::uint16_t>(stamp & 0xFFFF));
    Store16(bytes, 2, static_cast<std::uint16_t>(stamp >> 16));
    if (std::memcmp(bytes.data(), e.data() + DIR_WrtTime, 4) == 0) return Success;
    if (writeProtected_) return WriteProtected;
    if (DosError error = WriteBytes(dirs_[dir].Slots[index] + DIR_WrtTime, bytes.data(), 4)) return error;
    std::memcpy(e.data() + DIR_WrtTime, bytes.data(), 4);
    return Success;
  }

  // The pages changed through the mapping are the file's own, so fdatasync writes them too.
  DosError Flush() override {
    if (!dirty_) return Success;
    dirty_ = false;
    return fdatasync(fd_) == 0 ? Success : WriteFault;
  }

 private:
  using Entry = std::array<std::uint8_t, DirEntrySize>;

  struct FatDir {
    std::uint32_t Cluster = 0;  // 0: the fixed root region
    bool IsRoot = false;
    std::uint32_t Parent = 0;
    std::uint32_t IndexInParent = 0;
    bool Loaded = false;
    Listing Names;
    std::vector<Entry> Entries;           // beside Names, as on disk and as written since
    std::vector<std::uint64_t> Slots;     // image offset of each entry
  };


  bool ReadBytes(std::uint64_t offset, std::uint8_t* into, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    while (length > 0) {
      ssize_t n = pread(fd_, into, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Writes in place: the change is in the image when this returns.
  DosError WriteBytes(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
    if (offset > size_ || length > size_ - offset) return SectorNotFound;
    dirty_ = true;
    // Past the first few changes of a run they go through a shared mapping: a store is in the
    // image's pages at once, as a write(2) would be, without a system call and a time update
    // of the image per entry. A run that changes a few entries is spared setting it up.
    if (map_ == nullptr && ++writes_ > WritesBeforeMapping) {
      void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (map != MAP_FAILED) map_ = static_cast<std::uint8_t*>(map);
    }
    if (map_ != nullptr) {
      std::memcpy(map_ + offset, bytes, length);
      return Success;
    }
    ssize_t n;
    do n = pwrite(fd_, bytes, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(length)) return errno == EROFS ? WriteProtected : GeneralFailure;
    return Success;
  }

  // The next cluster of a chain, or 0 at its end or at anything that is not a data cluster.
  std::uint32_t NextCluster(std::uint32_t cluster) const {
    std::uint8_t bytes[4] = {};
    std::uint32_t next = 0;
    switch (volume_.Type) {
      case FatType::Fat12: {
        std::uint64_t at = volume_.FatOffset + cluster + cluster / 2;
        if (!ReadBytes(at, bytes, 2)) return 0;
        std::uint16_t pair = Load16(bytes, 0);
        next = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
        break;
      }
      case FatType::Fat16:
        if (!ReadBytes(volume_.FatOffset + std::uint64_t{cluster} * 2, bytes, 2)) return 0;
        next = Load16(bytes, 0);
        break;
      case FatType::Fat32:
        if (!ReadBytes(volume_.FatOffset + std::uint64_t{cluster} * 4, bytes, 4)) return 0;
        next = Load32(bytes, 0) & 0x0FFFFFFF;
        break;
    }
    return volume_.IsDataCluster(next) ? next : 0;
  }

  // Reads one directory; a chain that loops, leaves the volume or cannot be read ends it.
  void Load(FatDir& d) {
    std::vector<std::uint8_t> region;
    if (d.Cluster == 0) {
      region.resize(std::size_t{volume_.RootEntries} * DirEntrySize);
      if (!ReadBytes(volume_.RootOffset, region.data(), region.size())) region.clear();
      Scan(d, region, volume_.RootOffset);
      return;
    }
    std::unordered_set<std::uint32_t> seen;
    region.resize(volume_.ClusterBytes());
    for (std::uint32_t cluster = d.Cluster; cluster != 0 && seen.insert(cluster).second;
         cluster = NextCluster(cluster)) {
      std::uint64_t at = volume_.ClusterOffset(cluster);
      if (!ReadBytes(at, region.data(), region.size())) return;
      if (!Scan(d, region, at) || d.Slots.size() >= MaxDirEntries) return;
    }
  }

  // Takes the entries of one stretch of a directory; false at the end of the directory.
  bool Scan(FatDir& d, std::span<const std::uint8_t> region, std::uint64_t offset) {
    for (std::size_t at = 0; at + DirEntrySize <= region.size(); at += DirEntrySize) {
      if (scanned_ >= MaxDirEntries * 64) return false;  // bounded work on any image
      ++scanned_;
      const std::uint8_t* raw = region.data() + at;
      if (raw[0] == 0x00) return false;
      if (raw[0] == 0xE5) continue;
      if ((raw[DIR_Attr] & 0x3F) == AttrLongName) continue;
      bool label = (raw[DIR_Attr] & AttrVolume) != 0;
      if (label && !d.IsRoot) continue;
      Entry e;
      std::memcpy(e.data(), raw, DirEntrySize);
      DosName name;
      std::memcpy(name.data(), raw, 11);
      if (name[0] == 0x05) name[0] = 0xE5;  // a name whose first byte is E5h
      d.Names.Add(name, label);
      d.Entries.push_back(e);
      d.Slots.push_back(offset + at);
      if (d.Slots.size() >= MaxDirEntries) return false;
    }
    return true;
  }

  int fd_;
  bool writeProtected_;
  std::uint64_t size_;
  Volume volume_;
  static constexpr int WritesBeforeMapping = 64;
  std::uint8_t* map_ = nullptr;
  int writes_ = 0;
  bool dirty_ = false;
  std::size_t scanned_ = 0;
  std::deque<FatDir> dirs_;  // a listing stays where it is while more directories are read
  std::unordered_map<std::uint32_t, std::uint32_t> byCluster_;
};

bool ReadSector(int fd, std::uint64_t offset, std::uint64_t size, std::array<std::uint8_t, 512>& sector) {
  if (offset + sector.size() > size) return false;
  return pread(fd, sector.data(), sector.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(sector.size());
}

bool FindVolume(int fd, std::uint64_t size, int partition, Volume& volume) {
  std::array<std::uint8_t, 512> sector{};
  if (!ReadSector(fd, 0, size, sector)) return false;
  if (partition == 0 && ParseBootSector(sector, 0, size, volume)) return true;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  std::array<std::uint8_t, 512> mbr = sector;
  for (int n = 1; n <= 4; ++n) {
    if (partition != 0 && n != partition) continue;
    std::size_t entry = MbrTable + static_cast<std::size_t>(n - 1) * MbrEntrySize;
    if (!IsFatPartitionType(mbr[entry + MbrType])) continue;
    std::uint64_t offset = std::uint64_t{Load32(mbr, entry + MbrFirstSector)} * 512;
    if (offset == 0 || !ReadSector(fd, offset, size, sector)) continue;
    if (ParseBootSector(sector, offset, size, volume)) return true;
    if (partition != 0) return false;
  }
  return false;
}

}  // namespace

std::unique_ptr<Drive> MakeFatDrive(const std::string& path, int partition) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::make_unique<FailingDrive>(PathNotFound);
  // Root may write anything: an image without any write permission bit is write-protected
  // by our own rule.
  bool writeProtected = (st.st_mode & 0222) == 0;
  int fd = writeProtected ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    writeProtected = true;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return std::make_unique<FailingDrive>(DriveNotReady);
  // The whole image, for the run: a second Quillo or an emulator that has it open holds a
  // lock, and then the drive is not ready and nothing is written.
  struct flock lock {};
  lock.l_type = writeProtected ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return std::make_unique<FailingDrive>(DriveNotReady);
  }
  off_t end = lseek(fd, 0, SEEK_END);
  Volume volume;
  if (end <= 0 || !FindVolume(fd, static_cast<std::uint64_t>(end), partition, volume)) {
    close(fd);
    return std::make_unique<FailingDrive>(DriveNotReady);
  }
  return std::make_unique<FatDrive>(fd, writeProtected, static_cast<std::uint64_t>(end), volume);
}

}  // namespace quillo::platform
