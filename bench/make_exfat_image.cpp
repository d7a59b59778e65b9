// Makes an exFAT image with N empty files in the directory \MANY in well under a second:
// mkfs.exfat formats the volume, and this program writes the directory itself (its clusters
// contiguous, marked in the allocation bitmap, the sets with their checksums and name hashes),
// since creating that many files through exfat-fuse takes minutes.
//
//   make_exfat_image IMAGE N [clear] [long]
// The files are F0000001.TXT and up, or with "long" "file number 0000001.txt" and up, which
// take aliases; with "clear" they are written without their archive bit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exfat_layout.h"

namespace {

using quillo::test::Le;
using quillo::test::Le64;
namespace exfat = quillo::test::exfat;

void Store(std::uint8_t* at, std::uint64_t v, int bytes) { quillo::test::PutLe(at, 0, v, bytes); }

bool ReadAt(int fd, std::uint64_t at, std::uint8_t* into, std::size_t n) {
  return pread(fd, into, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

bool WriteAt(int fd, std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
  return pwrite(fd, bytes, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// A whole set: the File entry, the Stream Extension and the File Name entries for an ASCII
// name, written 1 January 2020 at noon, UTC.
std::vector<std::uint8_t> Set(const std::string& name, std::uint16_t attributes, std::uint32_t cluster,
                              std::uint64_t length, bool contiguous) {
  std::size_t names = (name.size() + 14) / 15;
  std::vector<std::uint8_t> set(32 * (2 + names), 0);
  std::uint8_t* file = set.data();
  file[0] = 0x85;
  file[1] = static_cast<std::uint8_t>(1 + names);
  Store(file + 4, attributes, 2);
  std::uint32_t stamp = (2020u - 1980) << 25 | 1u << 21 | 1u << 16 | 12u << 11;
  for (int at : {8, 12, 16}) Store(file + at, stamp, 4);
  for (int at : {22, 23, 24}) file[at] = 0x80;  // UTC, marked valid
  std::uint8_t* stream = file + 32;
  stream[0] = 0xC0;
  stream[1] = static_cast<std::uint8_t>(cluster != 0 ? (contiguous ? 0x03 : 0x01) : 0x01);
  stream[3] = static_cast<std::uint8_t>(name.size());
  Store(stream + exfat::NameHashField, exfat::NameHash(name), 2);
  Store(stream + 8, length, 8);
  Store(stream + 20, cluster, 4);
  Store(stream + 24, length, 8);
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint8_t* entry = file + 64 + 32 * (i / 15);
    entry[0] = 0xC1;
    entry[2 + 2 * (i % 15)] = static_cast<std::uint8_t>(name[i]);
  }
  Store(file + exfat::SetChecksumField, exfat::SetChecksum(set, 0, set.size()), 2);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_exfat_image IMAGE N [clear] [long]\n");
    return 2;
  }
  std::string image = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  bool clear = false, longNames = false;
  for (int i = 3; i < argc; ++i) {
    clear |= std::strcmp(argv[i], "clear") == 0;
    longNames |= std::strcmp(argv[i], "long") == 0;
  }
  if (count < 1 || count > 2000000) {
    std::fprintf(stderr, "make_exfat_image: N goes from 1 to 2000000\n");
    return 2;
  }
  auto nameOf = [&](long i) {
    char name[32];
    std::snprintf(name, sizeof name, longNames ? "file number %07ld.txt" : "F%07ld.TXT", i + 1);
    return std::string(name);
  };
  std::vector<std::uint8_t> dir;
  for (long i = 0; i < count; ++i) {
    std::vector<std::uint8_t> set = Set(nameOf(i), clear ? 0 : 0x20, 0, 0, false);
    dir.insert(dir.end(), set.begin(), set.end());
  }
  std::uint64_t megabytes = 16 + dir.size() / (1 << 20) * 2;
  std::string format = "rm -f '" + image + "' && truncate -s " + std::to_string(megabytes) + "M '" + image +
                       "' && mkfs.exfat -L MANYFILES '" + image + "' >/dev/null";
  if (std::system(format.c_str()) != 0) {
    std::fprintf(stderr, "make_exfat_image: mkfs.exfat failed\n");
    return 1;
  }
  int fd = open(image.c_str(), O_RDWR);
  std::uint8_t boot[512];
  if (fd < 0 || !ReadAt(fd, 0, boot, sizeof boot)) return 1;
  std::uint64_t sector = std::uint64_t{1} << boot[exfat::BytesPerSectorShift];
  std::uint64_t clusterBytes = sector << boot[exfat::SectorsPerClusterShift];
  std::uint64_t heap = std::uint64_t{Le(boot, exfat::ClusterHeapOffset, 4)} * sector;
  std::uint32_t rootCluster = Le(boot, exfat::FirstClusterOfRoot, 4);
  auto offsetOf = [&](std::uint64_t cluster) { return heap + (cluster - 2) * clusterBytes; };

  // mkfs.exfat leaves the root in one cluster: the label, the bitmap and the up-case table.
  std::vector<std::uint8_t> root(clusterBytes);
  if (!ReadAt(fd, offsetOf(rootCluster), root.data(), root.size())) return 1;
  std::size_t free = 0;
  std::uint64_t bitmapCluster = 0, bitmapLength = 0;
  while (free < root.size() && root[free] != 0) {
    if (root[free] == exfat::AllocationBitmap) {
      bitmapCluster = Le(root, free + exfat::FirstCluster, 4);
      bitmapLength = Le64(root, free + exfat::DataLength);
    }
    free += 32;
  }
  std::vector<std::uint8_t> bitmap(bitmapLength);
  if (bitmapCluster == 0 || !ReadAt(fd, offsetOf(bitmapCluster), bitmap.data(), bitmap.size())) return 1;
  // The directory goes into the clusters after the last one in use.
  std::uint64_t clusters = (dir.size() + clusterBytes - 1) / clusterBytes;
  std::uint64_t first = 0;
  for (std::uint64_t c = 0; c < bitmap.size() * 8; ++c)
    if (bitmap[c / 8] & (1 << (c % 8))) first = c + 1;
  if ((first + clusters) > bitmap.size() * 8) return 1;
  for (std::uint64_t c = first; c < first + clusters; ++c) bitmap[c / 8] |= static_cast<std::uint8_t>(1 << (c % 8));
  dir.resize(clusters * clusterBytes, 0);
  std::uint32_t dirCluster = static_cast<std::uint32_t>(first + 2);
  std::vector<std::uint8_t> many = Set("MANY", 0x10, dirCluster, dir.size(), true);
  if (free + many.size() > root.size()) return 1;
  std::memcpy(&root[free], many.data(), many.size());
  if (!WriteAt(fd, offsetOf(dirCluster), dir.data(), dir.size()) || !WriteAt(fd, offsetOf(rootCluster), root.data(), root.size()) ||
      !WriteAt(fd, offsetOf(bitmapCluster), bitmap.data(), bitmap.size()) || close(fd) != 0) {
    std::fprintf(stderr, "make_exfat_image: cannot write %s\n", image.c_str());
    return 1;
  }
  return 0;
}
