// What FAT and exFAT share beneath their entries' formats: a volume of sectors with a heap of
// clusters from cluster 2 on, chains of clusters in a FAT, and directories of 32-byte entries
// that are read once into a listing and changed in place. A back end on such a volume decodes
// its boot sector into a ClusterLayout and its directory entries into a Listing; where the
// clusters are, how a chain is followed, how a directory is read and how a changed entry
// reaches the medium is this layer's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "drive.h"
#include "medium.h"

namespace quillo::platform {

// How a FAT entry holds the next cluster of a chain.
enum class ChainFormat : std::uint8_t {
  Fat12,  // 12 bits, two entries in three bytes
  Fat16,
  Fat32,  // the low 28 bits of 32
  Exfat,  // all 32 bits
};

// Where things are, in bytes from the start of the volume, as a probe reads them from the boot
// sector. The probe has checked each value before the layout is used.
struct ClusterLayout {
  std::uint32_t SectorBytes = 0;  // a power of two from 512 to 4096
  unsigned ClusterShift = 0;      // log2 of the bytes of a cluster
  std::uint64_t FatOffset = 0;    // of the FAT in use
  std::uint64_t HeapOffset = 0;   // of cluster 2
  std::uint32_t ClusterCount = 0;
  std::uint32_t RootCluster = 0;  // 0: the root is a fixed region of RootEntries entries
  std::uint64_t RootOffset = 0;   // of the fixed root region
  std::uint32_t RootEntries = 0;
  ChainFormat Chains = ChainFormat::Fat12;

  std::uint64_t ClusterBytes() const { return std::uint64_t{1} << ClusterShift; }
  std::uint64_t ClusterOffset(std::uint32_t cluster) const {
    return HeapOffset + (std::uint64_t{cluster - 2} << ClusterShift);
  }
  bool IsDataCluster(std::uint32_t cluster) const {
    return cluster >= 2 && std::uint64_t{cluster} < std::uint64_t{ClusterCount} + 2;
  }
};

// Contiguous bytes of a directory in the volume.
struct DirStretch {
  std::uint64_t At, Length;
};

// One directory as the table keeps it; a back end's directory adds its entries beside Names.
struct ClusterDir {
  virtual ~ClusterDir() = default;
  std::uint32_t FirstCluster = 0;  // 0: no clusters (or the fixed root region)
  std::uint64_t Length = 0;        // bytes the directory may hold
  bool Contiguous = false;         // its clusters follow each other, without a FAT chain
  bool IsRoot = false;
  DirId Parent = RootDir;
  EntryIndex IndexInParent = NoEntry;
  bool Loaded = false;
  DosError Error = Success;  // a read fault cut the listing short
  Listing Names;
};

// A drive on a cluster volume: the stretch of the disk, the FAT, the directory table and the
// held-back writes. A back end derives from it, makes its root directory and its children
// through AddDir and Child, and reads a directory's entries in Load.
class ClusterDrive : public Drive {
 public:
  // Contiguous clusters of a directory are read this much at a time.
  static constexpr std::uint64_t ReadAhead = 64 << 10;

  // maxScanned bounds the entries read over the drive's life, on any image.
  ClusterDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length, const ClusterLayout& layout,
               std::uint64_t maxScanned);
  ~ClusterDrive() override;

  DosError Current(DirId& dir) override;
  DosError Parent(DirId dir, DirId& parent, EntryIndex& index) override;
  DosError List(DirId dir, const Listing*& listing) override;
  DosError Flush() override { return writes_.Flush(); }

 protected:
  // Reads the entries of the directory into it: its Names, and the back end's own beside them.
  // The table calls it once, at the directory's first listing.
  virtual void Load(ClusterDir& d) = 0;

  // The directory that key names (its first cluster, or anything else the back end makes
  // unique), made by make at the first call: so a damaged entry that names a directory's
  // clusters again reaches the same directory, never a second listing of its entries.
  template <typename Make>
  DirId DirFor(std::uint64_t key, Make make) {
    auto [it, added] = byKey_.try_emplace(key, static_cast<DirId>(dirs_.size()));
    if (added) dirs_.push_back(make());
    return it->second;
  }
  // The directory first made for the key; for the root, at the start.
  DirId AddDir(std::uint64_t key, std::unique_ptr<ClusterDir> dir) {
    return DirFor(key, [&dir] { return std::move(dir); });
  }
  ClusterDir* Dir(DirId dir) { return dir < dirs_.size() ? dirs_[dir].get() : nullptr; }
  const ClusterDir* Dir(DirId dir) const { return dir < dirs_.size() ? dirs_[dir].get() : nullptr; }

  // The next cluster of a chain: 0 at its end or at anything that is not a data cluster.
  // Success; 161 read fault.
  DosError NextCluster(std::uint32_t cluster, std::uint32_t& next);

  // The stretches of a directory of at most length bytes from first: contiguous clusters, or a
  // FAT chain, which ends where it loops or leaves the volume. Contiguous clusters are gathered
  // into stretches of at most ReadAhead bytes. Success; 161 read fault (the stretches then hold
  // those before).
  DosError Gather(std::uint32_t first, std::uint64_t length, bool contiguous, std::vector<DirStretch>& stretches);

  // The entries of the stretches, read ReadAhead bytes at a time; a piece that cannot be read
  // whole is read sector by sector, and its entries up to the sector that fails are taken. Each
  // entry goes to take, with its offset in the volume, until take returns false. Success, also
  // when take or the bound on entries ended it; 161 read fault.
  template <typename Take>
  DosError ReadEntries(const std::vector<DirStretch>& stretches, Take take) {
    for (const DirStretch& s : stretches) {
      for (std::uint64_t done = 0; done < s.Length;) {
        std::span<const std::uint8_t> piece;
        bool whole = ReadPiece(s.At + done, std::min(ReadAhead, s.Length - done), piece);
        // The bound on entries, as a count for the piece rather than a test for each entry.
        std::uint64_t entries = std::min<std::uint64_t>(piece.size() / EntrySize, maxScanned_ - scanned_);
        scanned_ += entries;
        const std::uint8_t* at = piece.data();
        for (std::uint64_t i = 0; i < entries; ++i)
          if (!take(std::span<const std::uint8_t>(at + i * EntrySize, EntrySize), s.At + done + i * EntrySize))
            return Success;
        if (scanned_ >= maxScanned_) return Success;
        if (!whole) return ReadFault;
        done += piece.size();
      }
    }
    return Success;
  }

  // Changes bytes of an entry: see HeldWrites::Change.
  DosError Change(std::uint64_t entry, std::span<const std::uint8_t> was, std::size_t offset,
                  std::span<const std::uint8_t> bytes) {
    return writes_.Change(entry, was, offset, bytes);
  }

  const ClusterLayout& Layout() const { return layout_; }
  const Window& Volume() const { return window_; }

  static constexpr std::size_t EntrySize = 32;

 private:
  // Reads length bytes at at into the buffer; where they cannot be read whole, the sectors up
  // to the first that fails. Whether all were read; piece is what was.
  bool ReadPiece(std::uint64_t at, std::uint64_t length, std::span<const std::uint8_t>& piece);

  std::unique_ptr<Medium> disk_;
  Window window_;
  ClusterLayout layout_;
  HeldWrites writes_;
  BlockReads fat_{window_};                  // the FAT's entries
  std::unique_ptr<std::uint8_t[]> buffer_;   // ReadAhead bytes of a directory
  std::uint64_t scanned_ = 0;
  std::uint64_t maxScanned_;
  std::vector<std::unique_ptr<ClusterDir>> dirs_;  // a listing stays where it is while more are read
  std::unordered_map<std::uint64_t, DirId> byKey_;
};

}  // namespace quillo::platform
