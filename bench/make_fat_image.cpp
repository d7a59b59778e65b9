// Makes a FAT32 image with N empty files in the directory \MANY, and a FILE.TXT in the root,
// in well under a second: mkfs.fat formats the volume, and this program writes the directory
// itself, since mcopy needs minutes for that many files.
//
//   make_fat_image IMAGE N [clear]
// N goes up to 65533, the FAT limit of one directory less . and ..; with "clear" the files
// are written without their archive bit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "le_fields.h"

namespace {

std::uint32_t Load(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) { return quillo::test::Le(b, at, bytes); }

void Store(std::uint8_t* at, std::uint32_t v, int bytes) { quillo::test::PutLe(at, 0, v, bytes); }

// An entry with an 11-byte name, written 1 January 2020 at noon.
void Entry(std::uint8_t* e, const char* name, std::uint8_t attribute, std::uint32_t cluster, std::uint32_t size) {
  std::memcpy(e, name, 11);
  e[11] = attribute;
  std::uint16_t time = 12 << 11, date = static_cast<std::uint16_t>((2020 - 1980) << 9 | 1 << 5 | 1);
  for (std::size_t at : {14u, 22u}) Store(e + at, time, 2);
  for (std::size_t at : {16u, 18u, 24u}) Store(e + at, date, 2);
  Store(e + 20, cluster >> 16, 2);
  Store(e + 26, cluster & 0xFFFF, 2);
  Store(e + 28, size, 4);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "make_fat_image: %s\n", what);
  std::exit(1);
}

// The whole of size bytes at offset, or the program fails.
void ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  if (pread(fd, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) Fail("cannot read the image");
}

void WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  if (pwrite(fd, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) Fail("cannot write the image");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "clear") == 0)) Fail("usage: make_fat_image IMAGE N [clear]");
  std::uint8_t fileAttribute = argc == 4 ? 0x00 : 0x20;
  std::string image = argv[1];
  long files = std::strtol(argv[2], nullptr, 10);
  if (files < 0 || files > 65533) Fail("N must be 0 to 65533");
  // One sector per cluster keeps the image small; FAT32 needs 65525 clusters at least.
  std::string format = "rm -f '" + image + "' && mkfs.fat -C -F 32 -s 1 -n MANYFILES '" + image + "' 40000 >/dev/null";
  if (std::system(format.c_str()) != 0) Fail("mkfs.fat failed");

  int fd = open(image.c_str(), O_RDWR);
  std::vector<std::uint8_t> boot(512);
  if (fd < 0) Fail("cannot open the image");
  ReadAt(fd, boot.data(), boot.size(), 0);
  std::uint32_t sector = Load(boot, 11, 2), reserved = Load(boot, 14, 2), fats = boot[16];
  std::uint32_t fatSectors = Load(boot, 36, 4), root = Load(boot, 44, 4), fsInfo = Load(boot, 48, 2);
  std::uint64_t fatOffset = std::uint64_t{reserved} * sector;
  std::uint64_t dataOffset = fatOffset + std::uint64_t{fats} * fatSectors * sector;
  auto clusterOffset = [&](std::uint32_t c) { return dataOffset + std::uint64_t{c - 2} * sector * boot[13]; };

  std::vector<std::uint8_t> fat(std::size_t{fatSectors} * sector);
  ReadAt(fd, fat.data(), fat.size(), fatOffset);
  // The directory's chain, and one cluster for FILE.TXT, right behind the root.
  std::uint32_t dirClusters = static_cast<std::uint32_t>((files + 2) * 32 + sector - 1) / sector;
  std::uint32_t first = root + 1, fileCluster = first + dirClusters;
  for (std::uint32_t c = first; c < first + dirClusters; ++c)
    Store(fat.data() + c * 4, c + 1 == first + dirClusters ? 0x0FFFFFFF : c + 1, 4);
  Store(fat.data() + fileCluster * 4, 0x0FFFFFFF, 4);
  for (std::uint32_t copy = 0; copy < fats; ++copy)
    WriteAt(fd, fat.data(), fat.size(), fatOffset + std::uint64_t{copy} * fat.size());

  std::vector<std::uint8_t> rootDir(sector);
  ReadAt(fd, rootDir.data(), rootDir.size(), clusterOffset(root));
  std::size_t slot = 0;
  while (slot < rootDir.size() && rootDir[slot] != 0) slot += 32;
  if (slot + 64 > rootDir.size()) Fail("the root is full");
  Entry(&rootDir[slot], "MANY       ", 0x10, first, 0);
  Entry(&rootDir[slot + 32], "FILE    TXT", fileAttribute, fileCluster, 6);
  WriteAt(fd, rootDir.data(), rootDir.size(), clusterOffset(root));
  WriteAt(fd, "hello\n", 6, clusterOffset(fileCluster));

  std::vector<std::uint8_t> dir(std::size_t{dirClusters} * sector, 0);
  Entry(&dir[0], ".          ", 0x10, first, 0);
  Entry(&dir[32], "..         ", 0x10, 0, 0);
  for (long i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07ldTXT", i + 1);
    Entry(&dir[static_cast<std::size_t>(i + 2) * 32], name, fileAttribute, 0, 0);
  }
  WriteAt(fd, dir.data(), dir.size(), clusterOffset(first));

  // The free count and the next free cluster in the FSInfo sector.
  std::uint32_t total = Load(boot, 32, 4), perCluster = boot[13];
  std::uint32_t clusters = (total - reserved - fats * fatSectors) / perCluster;
  std::uint32_t free = 0, nextFree = 0xFFFFFFFF;
  for (std::uint32_t c = 2; c < clusters + 2; ++c)
    if ((Load(fat, std::size_t{c} * 4, 4) & 0x0FFFFFFF) == 0) {
      ++free;
      if (nextFree == 0xFFFFFFFF) nextFree = c;
    }
  std::uint8_t info[8];
  Store(info, free, 4);
  Store(info + 4, nextFree, 4);
  WriteAt(fd, info, 8, std::uint64_t{fsInfo} * sector + 488);
  if (fsync(fd) != 0 || close(fd) != 0) Fail("cannot write the image");
  return 0;
}
