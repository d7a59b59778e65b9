// What a disk drive is read and written through: an image file, a block device, or bytes in
// memory, addressed by byte offset. The partition tables and the FAT code never ask which.
#pragma once

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dos_files.h"

namespace quillo::platform {

class Medium {
 public:
  virtual ~Medium() = default;
  // Fills into with the bytes at offset.
  // Success; 158 when they lie past the end; 161 read fault (a failed or short read).
  virtual DosError Read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
  // Stores the bytes at offset; never makes the medium longer.
  // Success; 150 write-protected; 158 past the end; 160 write fault.
  virtual DosError Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Everything written is on the medium when this returns. Success; 160 write fault.
  virtual DosError Flush() = 0;
  // The length when it was opened.
  virtual std::uint64_t Size() const = 0;
  // The logical sector size that sector numbers in a partition table count: what a block
  // device reports, 512 for anything else.
  virtual std::uint32_t SectorSize() const { return 512; }
  // Whether every write fails with 150.
  virtual bool IsWriteProtected() const { return false; }
};

// Bytes in memory, which the caller owns and which must outlive the medium. Past the bytes,
// up to size, the medium reads as zeros; a write there makes the vector longer, never past
// size.
class MemoryMedium final : public Medium {
 public:
  MemoryMedium(std::vector<std::uint8_t>& bytes, std::uint64_t size);
  DosError Read(std::uint64_t offset, std::span<std::uint8_t> into) override;
  DosError Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  DosError Flush() override { return Success; }
  std::uint64_t Size() const override { return size_; }

 private:
  std::vector<std::uint8_t>& bytes_;
  std::uint64_t size_;
};

// Opens an image file or a block device for the run, and holds it: a block device is opened
// exclusively, and both a flock lock and an open-file-description lock are taken on the whole
// file (shared when it is write-protected); a loop device's own file is held so too. An image
// without any write permission bit is write-protected by our own rule, since root may write
// anything.
// Success; 3 when the path names nothing that can be opened; 152 not ready: a block device
// that is mounted or held or that a loop device serves (or a device sharing its bytes), an
// image file that a loop device serves, a loop device whose file another loop device serves or
// that is held, a lock held elsewhere.
DosError OpenImage(const std::string& path, std::unique_ptr<Medium>& medium);

// A stretch of a medium (a partition) that no read or write leaves.
class Window {
 public:
  Window(Medium& medium, std::uint64_t offset, std::uint64_t length)
      : medium_(medium), offset_(offset), length_(length) {}
  // As the medium's, at offsets from the start of the window; 158 for anything outside it.
  DosError Read(std::uint64_t at, std::span<std::uint8_t> into) const;
  DosError Write(std::uint64_t at, std::span<const std::uint8_t> bytes) const;
  DosError Flush() const { return medium_.Flush(); }
  std::uint64_t Length() const { return length_; }
  bool IsWriteProtected() const { return medium_.IsWriteProtected(); }
  bool Holds(std::uint64_t at, std::uint64_t length) const { return at <= length_ && length <= length_ - at; }

 private:
  Medium& medium_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// The first bytes of a disk, read with one call at the first read and kept: the partition
// table and each back end's probe look at the same sectors, and each disk run reads them once.
// Anything else is read from the disk.
class HeadOfDisk final : public Medium {
 public:
  static constexpr std::uint64_t Kept = 128 << 10;
  explicit HeadOfDisk(Medium& disk) : disk_(disk) {}
  DosError Read(std::uint64_t offset, std::span<std::uint8_t> into) override;
  DosError Write(std::uint64_t, std::span<const std::uint8_t>) override { return WriteProtected; }
  DosError Flush() override { return Success; }
  std::uint64_t Size() const override { return disk_.Size(); }
  std::uint32_t SectorSize() const override { return disk_.SectorSize(); }
  bool IsWriteProtected() const override { return true; }

 private:
  Medium& disk_;
  std::vector<std::uint8_t> head_;
  bool tried_ = false;
};

// Reads of small pieces of a window (a FAT's entries) through one cached block of Block bytes,
// read whole at its first use; where a block cannot be read whole (a damaged or shortened
// image), the piece alone. Success; 161 read fault.
class BlockReads {
 public:
  static constexpr std::uint64_t Block = 4096;
  explicit BlockReads(const Window& window) : window_(window) {}
  DosError Read(std::uint64_t at, std::span<std::uint8_t> into);

 private:
  static constexpr std::uint64_t Nowhere = ~std::uint64_t{0};
  const Window& window_;
  std::vector<std::uint8_t> block_;
  std::uint64_t blockAt_ = Nowhere;
};

// Changes to a volume's directory entries, held back for one block of HoldBack bytes and
// written together when a change falls in another block, and at Flush: a run over a directory
// then writes each stretch of sectors it changed with one call, instead of every entry twice,
// and a run that is killed leaves each entry either as it was or as changed, never half. The
// block is read when its first change comes, and only the sectors that hold a change are
// written, whole, as read then and changed since. Just before they are written they are read
// again: a sector that no longer holds what was read (another program wrote it, or copied
// another image over this one, while the run held its changes) is left as it now stands, so
// that nothing of what the drive listed is ever written back over what replaced it. Every
// disk back end changes its medium through one of these.
class HeldWrites {
 public:
  static constexpr std::uint64_t HoldBack = 64 << 10;

  // sectorSize is the volume's, a power of two from 512 to 4096.
  HeldWrites(const Window& window, std::uint32_t sectorSize)
      : window_(window), sectorSize_(sectorSize), sectorShift_(static_cast<unsigned>(std::countr_zero(sectorSize))) {}
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // Changes bytes of one entry of the volume, of any length within one sector. The entry at
  // entry must still hold was, the entry as the drive listed and changed it; then the bytes at
  // offset in it become bytes. When it holds anything else, another program has changed the
  // entry under the run, against the drive's locks, and nothing is changed: what stands there
  // is no longer what the drive listed. A failure to write the block held before is that
  // block's, kept for Flush; this change is made all the same.
  // Success; 2 the entry is not was; 150 write-protected; 160 write fault (the sector cannot
  // be read).
  DosError Change(std::uint64_t entry, std::span<const std::uint8_t> was, std::size_t offset,
                  std::span<const std::uint8_t> bytes) {
    std::uint64_t block = entry - entry % HoldBack;
    if (block == pendingAt_) {
      // A sector that holds a change already (so the medium takes writes): a run over a
      // directory changes every entry of it, one after the other.
      std::size_t sector = static_cast<std::size_t>((entry - block) >> sectorShift_);
      if (held_[sector]) {
        std::uint8_t* held = pending_.get() + (entry - block);
        if (!Holds(held, was)) return FileNotFound;
        // A FAT change is a byte or four, copied as such; an exFAT one a whole entry.
        if (bytes.size() == 4) std::memcpy(held + offset, bytes.data(), 4);  // a stamp: one move
        else if (bytes.size() < 4) for (std::size_t i = 0; i < bytes.size(); ++i) held[offset + i] = bytes[i];
        else std::memcpy(held + offset, bytes.data(), bytes.size());
        return Success;
      }
    }
    return ChangeSector(entry, was, offset, bytes);
  }

  // Whether the held bytes are was: a 32-byte entry, as FAT and exFAT have, compared as four
  // words, since a run over a directory compares every entry.
  static bool Holds(const std::uint8_t* held, std::span<const std::uint8_t> was) {
    if (was.size() != 32) return std::memcmp(held, was.data(), was.size()) == 0;
    // Word by word into registers: arrays of words would go through memory, and guard the
    // stack of every change.
    std::uint64_t differ = 0;
    for (std::size_t at = 0; at < 32; at += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, held + at, 8);
      std::memcpy(&b, was.data() + at, 8);
      differ |= a ^ b;
    }
    return differ == 0;
  }

  // The block held back, then the medium. A held-back sector that failed to reach the medium,
  // or was not written because it changed under the run, is reported here, once, even when a
  // later write went well. Success; 160 write fault.
  DosError Flush();

 private:
  static constexpr std::uint64_t Nowhere = ~std::uint64_t{0};
  // The same, in a sector that holds no change yet.
  DosError ChangeSector(std::uint64_t entry, std::span<const std::uint8_t> was, std::size_t offset,
                        std::span<const std::uint8_t> bytes);
  // Writes each run of held sectors that still holds what was read; the first failure is kept
  // for Flush to report.
  DosError WritePending();
  // Writes the held sectors [first, end) of the block, each only where the medium still holds
  // it as read.
  DosError WriteUnchanged(std::size_t first, std::size_t end);

  const Window& window_;
  std::uint32_t sectorSize_;
  unsigned sectorShift_;
  std::unique_ptr<std::uint8_t[]> pending_;  // the block whose changes are held back
  std::unique_ptr<std::uint8_t[]> asRead_;   // the same block as it was read
  std::unique_ptr<std::uint8_t[]> again_;    // its sectors read again just before a write
  std::uint64_t pendingAt_ = Nowhere;
  std::bitset<HoldBack / 512> read_;  // its sectors as read
  std::bitset<HoldBack / 512> held_;  // its sectors that hold a change
  DosError failure_ = Success;        // of a held-back sector, until Flush reports it
};

}  // namespace quillo::platform
