#include "medium.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "container_medium.h"

namespace quillo::platform {

MemoryMedium::MemoryMedium(std::vector<std::uint8_t>& bytes, std::uint64_t size)
    : bytes_(bytes), size_(std::max<std::uint64_t>(size, bytes.size())) {}

DosError MemoryMedium::Read(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset > size_ || into.size() > size_ - offset) return SectorNotFound;
  std::size_t held = offset >= bytes_.size() ? 0 : std::min<std::size_t>(into.size(), bytes_.size() - offset);
  if (held > 0) std::memcpy(into.data(), bytes_.data() + offset, held);
  std::fill(into.begin() + static_cast<std::ptrdiff_t>(held), into.end(), std::uint8_t{0});
  return Success;
}

DosError MemoryMedium::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) return SectorNotFound;
  if (offset + bytes.size() > bytes_.size()) bytes_.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  return Success;
}

namespace {

// An image file or a block device, read and written with pread and pwrite. Holding the
// descriptor holds the locks and the exclusive open; closing it drops them.
class FileMedium final : public Medium {
 public:
  // held: the descriptors of the files behind a loop device, which hold their locks. head:
  // the file's first bytes as OpenImage read them to know what the file is, handed to the first
  // read when it asks for exactly those bytes (HeadOfDisk's), so that a run reads them from the
  // disk once; any other first read drops them, and no later read sees them.
  FileMedium(int fd, std::vector<int> held, bool regular, bool writeProtected, std::uint64_t size,
             std::uint32_t sectorSize, std::vector<std::uint8_t> head)
      : fd_(fd), held_(std::move(held)), regular_(regular), writeProtected_(writeProtected), size_(size),
        sectorSize_(sectorSize), head_(std::move(head)) {}
  ~FileMedium() override {
    close(fd_);
    for (int fd : held_) close(fd);
  }

  DosError Read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (offset > size_ || into.size() > size_ - offset) return SectorNotFound;
    if (!head_.empty()) {
      std::vector<std::uint8_t> head;
      head.swap(head_);
      if (offset == 0 && into.size() == head.size()) {
        std::copy(head.begin(), head.end(), into.begin());
        return Success;
      }
    }
    std::uint8_t* at = into.data();
    std::size_t left = into.size();
    while (left > 0) {
      ssize_t n = pread(fd_, at, left, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ReadFault;  // an error, or the end of a file that has shrunk
      at += n;
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::size_t>(n);
    }
    return Success;
  }

  DosError Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (writeProtected_) return WriteProtected;
    if (offset > size_ || bytes.size() > size_ - offset) return SectorNotFound;
    // A file that another program has cut short meanwhile is not made long again: that would
    // put zeros where it no longer has anything.
    if (regular_) {
      struct stat st {};
      if (fstat(fd_, &st) != 0 || st.st_size < 0 || offset + bytes.size() > static_cast<std::uint64_t>(st.st_size))
        return WriteFault;
    }
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = pwrite(fd_, at, left, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EROFS) return WriteProtected;
      if (n <= 0) return WriteFault;
      at += n;
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::size_t>(n);
    }
    written_ = true;
    return Success;
  }

  DosError Flush() override {
    if (!written_) return Success;
    int result;
    do result = fdatasync(fd_);
    while (result != 0 && errno == EINTR);
    if (result != 0) return WriteFault;
    written_ = false;
    return Success;
  }

  std::uint64_t Size() const override { return size_; }
  std::uint32_t SectorSize() const override { return sectorSize_; }
  bool IsWriteProtected() const override { return writeProtected_; }

 private:
  int fd_;
  std::vector<int> held_;
  bool regular_;
  bool writeProtected_;
  std::uint64_t size_;
  std::uint32_t sectorSize_;
  std::vector<std::uint8_t> head_;
  bool written_ = false;
};

bool SameFile(const struct stat& image, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(image.st_dev) == device && static_cast<std::uint64_t>(image.st_ino) == inode;
}

// The name that sysfs gives the file a loop device serves, as the kernel wrote it when the
// device was bound; empty when it serves none.
std::string BackingName(const std::string& loop) {
  int backing = open(("/sys/block/" + loop + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (backing < 0) return {};
  char path[4096];
  ssize_t n = read(backing, path, sizeof path - 1);
  close(backing);
  if (n <= 0) return {};
  path[n] = '\0';
  if (path[n - 1] == '\n') path[n - 1] = '\0';
  return path;
}

// A number that a sysfs attribute holds.
bool ReadNumber(const std::string& path, std::uint64_t& number) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  number = std::strtoull(text, &end, 10);
  return end != text;
}

// The stretch of a disk that a block device is, from sysfs: the disk's folder there, and the
// first sector and the sectors (of 512 bytes) that it covers (the whole disk for the disk).
struct Stretch {
  std::string Disk;
  std::uint64_t First = 0, Sectors = 0;
};

bool StretchOf(dev_t device, Stretch& stretch) {
  std::string dir = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char target[4096];
  ssize_t n = readlink(dir.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  stretch.Disk = target;
  stretch.First = 0;
  if (ReadNumber(dir + "/start", stretch.First)) stretch.Disk.erase(stretch.Disk.rfind('/'));  // a partition
  return ReadNumber(dir + "/size", stretch.Sectors);
}

// Whether two block devices share bytes: the same device, or stretches of one disk that meet
// (a disk and any of its partitions, two partitions that overlap).
bool Overlap(dev_t a, dev_t b) {
  if (a == b) return true;
  Stretch x, y;
  return StretchOf(a, x) && StretchOf(b, y) && x.Disk == y.Disk && x.First < y.First + y.Sectors &&
         y.First < x.First + x.Sectors;
}

// Whether a loop device serves the image file now, other than the one named except: its
// backing file has the image's device and inode, or, for a block device, is a block device
// that shares bytes with it. Each bound loop device is asked for them; where its node cannot
// be opened, and for the block devices, the backing file's name in sysfs is looked at instead.
bool ServedByLoopDevice(const struct stat& image, const std::string& except = {}) {
  DIR* block = opendir("/sys/block");
  if (block == nullptr) return false;
  bool served = false;
  while (!served) {
    const dirent* entry = readdir(block);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name.rfind("loop", 0) != 0 || name == except) continue;
    int device = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (device >= 0) {
      loop_info64 info {};
      if (ioctl(device, LOOP_GET_STATUS64, &info) == 0) served = SameFile(image, info.lo_device, info.lo_inode);
      close(device);
      if (served) break;
    }
    std::string path = BackingName(name);
    if (path.empty()) continue;  // not bound
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
      served = SameFile(image, static_cast<std::uint64_t>(st.st_dev), st.st_ino) ||
               (S_ISBLK(image.st_mode) && S_ISBLK(st.st_mode) && Overlap(image.st_rdev, st.st_rdev));
  }
  closedir(block);
  return served;
}

// Both kinds of whole-file lock that other programs take: flock (udev, flock(1)) and fcntl
// style (QEMU, a second Quillo, which holds both).
bool Lock(int fd, bool shared) {
  if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) return false;
  struct flock lock {};
  lock.l_type = shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Opens the file to read and write unless readOnly says it is read only, and to read alone
// where it cannot be opened to write (readOnly is then set); -1 where neither open succeeds.
// EBUSY, a block device mounted or opened exclusively elsewhere, is not tried again to read:
// the exclusive open would meet the same holder.
int OpenToWriteOrRead(const std::string& path, int flags, bool& readOnly) {
  if (!readOnly) {
    int fd = open(path.c_str(), O_RDWR | flags);
    if (fd >= 0 || errno == EBUSY) return fd;
    readOnly = true;
  }
  return open(path.c_str(), O_RDONLY | flags);
}

// A loop device (or a partition of one) writes the file it serves, and another loop device
// over the same file, or a mount of one, keeps its own cache of it: the file is held for the
// run as an image file is, and the device is ready only when it could be. The file is the one
// the device's LOOP_GET_STATUS64 names by device and inode, reached through the name sysfs
// gives it and taken only when it is that file; where it is a block device (or a loop device
// itself, whose own file is held in turn) it is opened exclusively, which fails while it is
// mounted. Each descriptor opened is added to held; false when one is held elsewhere: another
// loop device serves it, a lock is held on it, it is mounted, or it cannot be reached by its
// name (deleted, named in another mount namespace, or closed to the user), so that its locks
// cannot be seen.
bool HoldLoopFiles(int device, bool shared, std::vector<int>& held) {
  for (int depth = 0; depth < 8; ++depth) {
    loop_info64 info {};
    // Any other block device, and a loop device that serves nothing (ENXIO), is all there is.
    if (ioctl(device, LOOP_GET_STATUS64, &info) != 0) return true;
    std::string loop = "loop" + std::to_string(info.lo_number);
    std::string path = BackingName(loop);
    if (path.empty()) return false;
    // O_EXCL without O_CREAT is the exclusive open of a block device, and means nothing for a
    // regular file.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_EXCL;
    int fd = OpenToWriteOrRead(path, flags, shared);
    if (fd < 0) return false;
    held.push_back(fd);
    struct stat file {};
    if (fstat(fd, &file) != 0 || !SameFile(file, info.lo_device, info.lo_inode) ||
        !(S_ISREG(file.st_mode) || S_ISBLK(file.st_mode)) || !Lock(fd, shared) || ServedByLoopDevice(file, loop))
      return false;
    if (!S_ISBLK(file.st_mode)) return true;
    device = fd;
  }
  return false;  // a chain of loop devices longer than any that is set up on purpose
}

}  // namespace

DosError OpenImage(const std::string& path, std::unique_ptr<Medium>& medium) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return PathNotFound;
  bool device = S_ISBLK(st.st_mode);
  if (!device && !S_ISREG(st.st_mode)) return PathNotFound;
  bool writeProtected = (st.st_mode & 0222) == 0;
  // O_EXCL on a block device fails with EBUSY while the kernel has it mounted or another
  // program holds it exclusively. The drive table hands over a path without links; one that
  // is a link now, or names another file than the one looked at, was swapped meanwhile.
  int flags = O_CLOEXEC | O_NOFOLLOW | (device ? O_EXCL : 0);
  int fd = OpenToWriteOrRead(path, flags, writeProtected);
  if (fd < 0) return DriveNotReady;
  struct stat opened {};
  std::uint64_t size = 0;
  std::uint32_t sectorSize = 512;
  std::vector<int> held;
  bool same = fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
              S_ISBLK(opened.st_mode) == device;
  // The disk file of an emulator or a virtual machine is served by qemu, which takes its own
  // locks on byte ranges of it: a whole-file lock of ours there would keep qemu out. The flock
  // lock, which fcntl locks do not meet, still keeps a second Quillo off. The signature is read
  // as the head that HeadOfDisk asks for first, and handed to it.
  Container container = Container::Raw;
  std::vector<std::uint8_t> head;
  if (same && !device) {
    std::uint8_t tail[512];
    std::uint64_t length = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
    head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, HeadOfDisk::Kept)));
    std::size_t tailBytes = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof tail));
    same = pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
           pread(fd, tail, tailBytes, static_cast<off_t>(length - tailBytes)) == static_cast<ssize_t>(tailBytes);
    if (same)
      container = RecogniseContainer(std::span(head.data(), std::min<std::size_t>(head.size(), 512)),
                                     std::span(tail, tailBytes));
  }
  if (same && container != Container::Raw) {
    if (container == Container::Damaged || flock(fd, (writeProtected ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 ||
        ServedByLoopDevice(opened)) {
      close(fd);
      return DriveNotReady;
    }
    return OpenContainer(fd, path, container, writeProtected, medium);
  }
  bool ready = same && Lock(fd, writeProtected);
  if (ready && device) {
    int logical = 0;
    // A loop device over the device, or over a stretch of its disk that it shares, writes it
    // underneath whatever is mounted on that loop device, as for an image file.
    ready = ioctl(fd, BLKGETSIZE64, &size) == 0 && !ServedByLoopDevice(opened) && HoldLoopFiles(fd, writeProtected, held);
    if (ready && ioctl(fd, BLKSSZGET, &logical) == 0 && (logical == 512 || logical == 4096))
      sectorSize = static_cast<std::uint32_t>(logical);
  } else if (ready) {
    // A loop device over the image writes it underneath the kernel's cache of it.
    ready = opened.st_size > 0 && !ServedByLoopDevice(opened);
    size = static_cast<std::uint64_t>(opened.st_size);
  }
  if (!ready) {
    close(fd);
    for (int file : held) close(file);
    return DriveNotReady;
  }
  medium = std::make_unique<FileMedium>(fd, std::move(held), !device, writeProtected, size, sectorSize,
                                        std::move(head));
  return Success;
}

DosError Window::Read(std::uint64_t at, std::span<std::uint8_t> into) const {
  if (!Holds(at, into.size())) return SectorNotFound;
  return medium_.Read(offset_ + at, into);
}

DosError Window::Write(std::uint64_t at, std::span<const std::uint8_t> bytes) const {
  if (!Holds(at, bytes.size())) return SectorNotFound;
  return medium_.Write(offset_ + at, bytes);
}

DosError HeadOfDisk::Read(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (!tried_) {
    tried_ = true;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(Kept, disk_.Size())));
    if (disk_.Read(0, head) == Success) head_.swap(head);
  }
  if (offset <= head_.size() && into.size() <= head_.size() - offset) {
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return Success;
  }
  return disk_.Read(offset, into);  // past the head, or a head that could not be read whole
}

DosError BlockReads::Read(std::uint64_t at, std::span<std::uint8_t> into) {
  std::uint64_t block = at - at % Block;
  if (at + into.size() <= block + Block) {
    if (block != blockAt_) {
      blockAt_ = Nowhere;
      std::uint64_t length = std::min(Block, window_.Length() - std::min(block, window_.Length()));
      block_.resize(static_cast<std::size_t>(length));
      if (window_.Read(block, block_) == Success) blockAt_ = block;
    }
    if (blockAt_ == block && at + into.size() <= block + block_.size()) {
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(at - block), into.size(), into.begin());
      return Success;
    }
  }
  return window_.Read(at, into) == Success ? Success : ReadFault;
}

DosError HeldWrites::ChangeSector(std::uint64_t entry, std::span<const std::uint8_t> was, std::size_t offset,
                                  std::span<const std::uint8_t> bytes) {
  if (window_.IsWriteProtected()) return WriteProtected;
  std::uint64_t block = entry - entry % HoldBack;
  if (block != pendingAt_) {
    // A failure to write the block held so far is that block's: WritePending keeps it for
    // Flush to report, and this change is made all the same.
    static_cast<void>(WritePending());
    if (!pending_) {  // a run that only lists needs none
      pending_.reset(new std::uint8_t[HoldBack]);
      asRead_.reset(new std::uint8_t[HoldBack]);
    }
    pendingAt_ = block;
    held_.reset();
    // The whole block at once where it can be read so (it lies inside the volume); else each
    // sector as its first change comes.
    std::size_t length = static_cast<std::size_t>(std::min(HoldBack, window_.Length() - block));
    read_.reset();
    // Read twice rather than copied (the kernel's copy is as quick, and a copy of this size is
    // one instruction per byte here); two reads that differ were made while another program
    // wrote, and each sector is then read as its first change comes.
    if (window_.Read(block, std::span(pending_.get(), length)) == Success &&
        window_.Read(block, std::span(asRead_.get(), length)) == Success &&
        std::memcmp(pending_.get(), asRead_.get(), length) == 0)
      for (std::size_t sector = 0; sector < length / sectorSize_; ++sector) read_[sector] = true;
  }
  std::size_t sector = static_cast<std::size_t>((entry - block) / sectorSize_);
  if (!read_[sector]) {
    std::span bytesOfSector(pending_.get() + sector * sectorSize_, sectorSize_);
    std::uint8_t* asRead = asRead_.get() + sector * sectorSize_;
    if (window_.Read(block + sector * sectorSize_, bytesOfSector) != Success ||
        window_.Read(block + sector * sectorSize_, std::span(asRead, sectorSize_)) != Success ||
        std::memcmp(bytesOfSector.data(), asRead, sectorSize_) != 0)
      return WriteFault;
    read_[sector] = true;
  }
  std::uint8_t* held = pending_.get() + (entry - block);
  if (!Holds(held, was)) return FileNotFound;
  held_[sector] = true;
  std::copy(bytes.begin(), bytes.end(), held + offset);
  return Success;
}

DosError HeldWrites::WriteUnchanged(std::size_t first, std::size_t end) {
  if (!again_) again_.reset(new std::uint8_t[HoldBack]);
  std::size_t from = first * sectorSize_, length = (end - first) * sectorSize_;
  // A stretch that cannot be read again cannot be known to be as read: a file cut short
  // meanwhile, or a failing disk.
  if (window_.Read(pendingAt_ + from, std::span(again_.get() + from, length)) != Success) return WriteFault;
  DosError result = Success;
  for (std::size_t sector = first; sector < end;) {
    auto same = [&](std::size_t s) {
      return std::memcmp(again_.get() + s * sectorSize_, asRead_.get() + s * sectorSize_, sectorSize_) == 0;
    };
    if (!same(sector)) {
      result = WriteFault;  // what stands there now is not what the drive listed
      ++sector;
      continue;
    }
    std::size_t last = sector + 1;
    while (last < end && same(last)) ++last;
    DosError error = window_.Write(pendingAt_ + sector * sectorSize_,
                                   std::span<const std::uint8_t>(pending_.get() + sector * sectorSize_,
                                                                 (last - sector) * sectorSize_));
    if (error != Success && result == Success) result = error;
    sector = last;
  }
  return result;
}

DosError HeldWrites::WritePending() {
  if (pendingAt_ == Nowhere) return Success;
  DosError result = Success;
  const std::size_t sectors = HoldBack / sectorSize_;
  for (std::size_t first = 0; first < sectors; ++first) {
    if (!held_[first]) continue;
    std::size_t end = first;
    while (end < sectors && held_[end]) ++end;
    DosError error = WriteUnchanged(first, end);
    if (error != Success && result == Success) result = error;
    first = end;
  }
  pendingAt_ = Nowhere;
  if (result != Success && failure_ == Success) failure_ = result;
  return result;
}

DosError HeldWrites::Flush() {
  DosError pending = WritePending();
  DosError flushed = window_.Flush();
  DosError first = failure_ != Success ? failure_ : pending != Success ? pending : flushed;
  failure_ = Success;
  return first;
}

}  // namespace quillo::platform
