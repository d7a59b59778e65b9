/*
 * Follows cluster chains and reads directory bytes for a drive whose entry format is decoded by a
 * derived class. List calls that class's Load once per directory and afterwards answers from the
 * stored listing. Gather turns a first cluster into stretches of the volume, asking NextCluster
 * for each link of a chain, and ReadPiece fills the one shared buffer from which ReadEntries hands
 * out entries. Failed reads end the work early but keep what was read before them.
 */
#include "cluster_volume.h"

#include <array>
#include <bit>

#include "le_bytes.h"

namespace quillo::platform {

namespace {

// The clusters that a chain has passed, in one flat table kept at most half full, so that a
// loop is seen without an allocation per cluster.
class ClusterSet {
 public:
  // Room for so many clusters before the table first grows.
  explicit ClusterSet(std::uint64_t expected) {
    // The slot count must be a power of two, because Put masks with size - 1. An expected 100
    // clusters gives 200, rounded up to 256 slots; the clamp keeps the start between 64 and 4096
    // whatever length a directory claims.
    slots_.assign(std::bit_ceil(static_cast<std::size_t>(std::clamp<std::uint64_t>(2 * expected, 64, 1 << 12))), 0);
  }
  // False when the cluster is there already.
  bool Insert(std::uint32_t cluster) {
    // Growing comes before probing, so Put always meets a free slot and its loop ends. With 64
    // slots, the 33rd cluster triggers it, as 66 > 64.
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    if (!Put(slots_, cluster)) return false;
    ++count_;
    return true;
  }

 private:
  static bool Put(std::vector<std::uint32_t>& slots, std::uint32_t cluster) {
    std::size_t mask = slots.size() - 1;
    std::size_t at = (cluster * std::size_t{0x9E3779B97F4A7C15u}) >> 20 & mask;
    for (; slots[at] != 0; at = (at + 1) & mask)
      if (slots[at] == cluster) return false;
    slots[at] = cluster;
    return true;
  }
  void Grow() {
    std::vector<std::uint32_t> larger(std::max<std::size_t>(64, slots_.size() * 2), 0);  // 0 is never a data cluster
    for (std::uint32_t cluster : slots_)
      if (cluster != 0) Put(larger, cluster);
    slots_.swap(larger);
  }
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace

// The initializers rely on the member order in the class: disk_ before window_, which refers to
// it, and layout_ before writes_.
ClusterDrive::ClusterDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length,
                           const ClusterLayout& layout, std::uint64_t maxScanned)
    : disk_(std::move(disk)),
      window_(*disk_, offset, length),
      layout_(layout),
      writes_(window_, layout_.SectorBytes),
      maxScanned_(maxScanned) {}

ClusterDrive::~ClusterDrive() {
  static_cast<void>(writes_.Flush());  // a run flushes the drives before it ends; this is a last resort
}

DosError ClusterDrive::Current(DirId& dir) {
  dir = RootDir;
  return Success;
}

DosError ClusterDrive::Parent(DirId dir, DirId& parent, EntryIndex& index) {
  if (dir == RootDir || dir >= dirs_.size()) return PathNotFound;
  index = dirs_[dir]->IndexInParent;
  parent = dirs_[dir]->Parent;
  return Success;
}

DosError ClusterDrive::List(DirId dir, const Listing*& listing) {
  if (dir >= dirs_.size()) return PathNotFound;  // search state from another run
  ClusterDir& d = *dirs_[dir];
  if (!d.Loaded) {
    Load(d);
    d.Loaded = true;
  }
  // The listing is handed out even with an error, holding the names read before the fault. Loaded
  // is already set, so a failed directory is not read again.
  listing = &d.Names;
  return d.Error;
}

DosError ClusterDrive::NextCluster(std::uint32_t cluster, std::uint32_t& next) {
  std::array<std::uint8_t, 4> bytes{};
  next = 0;
  switch (layout_.Chains) {
    case ChainFormat::Fat12: {
      // Entries are 12 bits, so cluster 3 starts at byte 3 + 1 = 4 and takes the upper 12 bits of
      // the pair; cluster 2 starts at byte 3 and takes the lower 12.
      if (fat_.Read(layout_.FatOffset + cluster + cluster / 2, std::span(bytes).first(2))) return ReadFault;
      std::uint16_t pair = LoadLe16(bytes, 0);
      next = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
      break;
    }
    case ChainFormat::Fat16:
      if (fat_.Read(layout_.FatOffset + std::uint64_t{cluster} * 2, std::span(bytes).first(2))) return ReadFault;
      next = LoadLe16(bytes, 0);
      break;
    case ChainFormat::Fat32:
    case ChainFormat::Exfat:
      if (fat_.Read(layout_.FatOffset + std::uint64_t{cluster} * 4, bytes)) return ReadFault;
      next = LoadLe32(bytes, 0);
      if (layout_.Chains == ChainFormat::Fat32) next &= 0x0FFFFFFF;  // the top four bits are reserved
      break;
  }
  if (!layout_.IsDataCluster(next)) next = 0;
  return Success;
}

DosError ClusterDrive::Gather(std::uint32_t first, std::uint64_t length, bool contiguous,
                              std::vector<DirStretch>& stretches) {
  const std::uint64_t clusterBytes = layout_.ClusterBytes();
  // Rounded up: 5000 bytes in clusters of 4096 allow 2 clusters, and a length of 0 allows none.
  const std::uint64_t most = (length + clusterBytes - 1) / clusterBytes;
  const std::uint64_t longest = std::max(ReadAhead, clusterBytes);
  ClusterSet seen(contiguous ? 0 : most);
  DosError error = Success;
  std::uint64_t taken = 0;
  for (std::uint32_t cluster = first; layout_.IsDataCluster(cluster) && taken < most; ++taken) {
    if (!contiguous && !seen.Insert(cluster)) break;
    std::uint64_t at = layout_.ClusterOffset(cluster);
    // Adjacent clusters merge even when they come from a chain: 5, 6, 7, 9 at 4096 bytes become
    // stretches of 12288 and 4096.
    if (!stretches.empty() && stretches.back().At + stretches.back().Length == at &&
        stretches.back().Length + clusterBytes <= longest)
      stretches.back().Length += clusterBytes;
    else
      stretches.push_back({at, clusterBytes});
    if (contiguous) ++cluster;
    else if ((error = NextCluster(cluster, cluster)) != Success) break;
  }
  return error;
}

// The length must not exceed ReadAhead, the size of the buffer, and the piece is valid only until
// the next call overwrites it.
bool ClusterDrive::ReadPiece(std::uint64_t at, std::uint64_t length, std::span<const std::uint8_t>& piece) {
  if (!buffer_) buffer_.reset(new std::uint8_t[ReadAhead]);
  std::span<std::uint8_t> into(buffer_.get(), static_cast<std::size_t>(length));
  if (window_.Read(at, into) == Success) {
    piece = into;
    return true;
  }
  std::size_t readable = 0;
  for (std::size_t sector; readable < into.size(); readable += sector) {
    sector = std::min<std::size_t>(layout_.SectorBytes, into.size() - readable);
    if (window_.Read(at + readable, into.subspan(readable, sector)) != Success) break;
  }
  piece = into.first(readable);
  return false;
}

}  // namespace quillo::platform
