// Arbitrary image bytes mounted as drive A:, searched with several masks, every entry queried,
// edited and re-stamped, subdirectories too. Nothing may crash or hang, and every byte that
// changed must be the attribute byte or a stamp byte of a live directory entry.
//
// The image is the input, extended with zeros (sparse) to the size that its boot sector or
// partition table declares, at most 256 MB, so that small seeds stand for whole volumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "dos_files.h"
#include "test_hooks.h"
#include "text.h"

namespace {

constexpr std::uint64_t LargestImage = 256ull << 20;

std::uint32_t Load(const std::uint8_t* b, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

std::uint64_t DeclaredSize(const std::uint8_t* data, std::size_t size) {
  std::uint64_t declared = size;
  if (size < 512) return declared;
  std::uint64_t sector = Load(data + 11, 2), total = Load(data + 19, 2);
  if (total == 0) total = Load(data + 32, 4);
  if (sector >= 512 && sector <= 4096) declared = std::max(declared, sector * total);
  for (int n = 0; n < 4; ++n) {
    const std::uint8_t* e = data + 446 + n * 16;
    declared = std::max(declared, (std::uint64_t{Load(e + 8, 4)} + Load(e + 12, 4)) * 512);
  }
  return std::min(declared, LargestImage);
}

std::string ImagePath() {
  static std::string path = [] {
    std::string p = "/dev/shm/quillo-fuzz-" + std::to_string(getpid()) + ".img";
    setenv("QUILLO_DRIVE_A", p.c_str(), 1);
    return p;
  }();
  return path;
}

ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

// Works through one directory as the tool does, and through its subdirectories.
void Visit(const std::string& prefix, int depth, int& budget) {
  static const std::uint16_t Words[] = {0x00, 0x01, 0x21, 0x27, 0x06};
  for (const char* pattern : {"*.*", "*", "?*.T*"}) {
    SearchEntry entry;
    FindFirstEntry(T(prefix + pattern), 0x3F, entry);
    std::vector<std::string> directories;
    while (LastDosError == 0 && budget-- > 0) {
      std::string name(reinterpret_cast<const char*>(entry.Name.Chars), entry.Name.Length);
      if (entry.Name.Length > 12) std::abort();
      FileRecord file;
      BindFile(file, T(prefix + name));
      std::uint16_t word = ReadAttributes(file);
      bool known = LastDosError == 0;
      if (known) WriteAttributes(file, Words[name.size() % 5] | (word & 0x10));
      OpenForUpdate(file);
      if (LastDosError == 0) {
        PackedStamp stamp = ReadStamp(file);
        if (LastDosError == 0) WriteStamp(file, stamp ^ 0x00210421u);
        CloseFile(file);
      }
      if (known && (word & 0x10) && name != "." && name != "..") directories.push_back(name);
      FindNextEntry(entry);
    }
    if (depth < 3)
      for (const std::string& d : directories) Visit(prefix + d + "\\", depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path = ImagePath();
  std::uint64_t declared = DeclaredSize(data, size);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  if (ftruncate(fd, static_cast<off_t>(declared)) != 0) std::abort();

  ResetRunState();
  quillo::platform::ResetDrives();
  int budget = 5000;
  Visit("A:\\", 0, budget);
  quillo::platform::ResetDrives();  // closes the image, flushed

  // The image as it was: the input, then zeros. A changed byte must be the attribute or a
  // stamp byte of an entry that was live; an entry may straddle the end of the input.
  auto before = [&](std::uint64_t at) -> std::uint8_t { return at < size ? data[at] : 0; };
  auto check = [&](std::uint64_t at, std::uint8_t now) {
    if (now == before(at)) return;
    std::uint64_t entry = at - at % 32;
    std::uint64_t field = at % 32;
    bool stampOrAttribute = field == 11 || (field >= 22 && field <= 25);
    bool live = before(entry) != 0x00 && before(entry) != 0xE5 && (before(entry + 11) & 0x3F) != 0x0F;
    if (!stampOrAttribute || !live) {
      std::fprintf(stderr, "byte %llu changed, field %llu of its entry\n", static_cast<unsigned long long>(at),
                   static_cast<unsigned long long>(field));
      std::abort();
    }
  };
  std::vector<std::uint8_t> block(1 << 16);
  for (std::uint64_t at = 0; at < declared;) {
    off_t next = lseek(fd, static_cast<off_t>(at), SEEK_DATA);  // the tail is sparse
    if (next < 0) break;
    at = static_cast<std::uint64_t>(next);
    ssize_t n = pread(fd, block.data(), block.size(), next);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) check(at + static_cast<std::uint64_t>(i), block[static_cast<std::size_t>(i)]);
    at += static_cast<std::uint64_t>(n);
  }
  close(fd);
  return 0;
}
