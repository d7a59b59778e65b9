// The platform's drive table: names without a letter reach the host tree from the working
// directory; a letter X is a drive when QUILLO_DRIVE_X names a host directory, or an image file
// or a block device that holds a volume a disk back end reads.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "drive_table.h"
#include "exfat_drive.h"
#include "fat_drive.h"
#include "host_drive.h"
#include "medium.h"
#include "partition_table.h"
#include "run_time.h"
#include "test_hooks.h"

namespace quillo::platform {

namespace {

// [0] names without a letter, [1] to [26] the letters A to Z; each made at its first use.
std::array<std::unique_ptr<Drive>, 27> Drives;

// "disk.img@N" names partition N (from 1, as partition_table.h numbers them) of disk.img; the
// number is taken off the path, which a file of that very name keeps. 0 when there is none.
std::uint32_t SplitPartition(std::string& path) {
  std::size_t at = path.rfind('@');
  if (at == std::string::npos || at == 0) return 0;
  std::string digits = path.substr(at + 1);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  path.resize(at);
  return static_cast<std::uint32_t>(std::stoul(digits));
}

// The disk back ends, tried in this order on each stretch of a disk that may hold a volume (the
// whole disk, then its partitions, as LocateVolume goes): the first whose probe recognises the
// stretch makes the drive. A disk that none recognises is not a volume: a drive that is not
// ready, listed as empty and never written. A new disk back end joins with one line here: the
// format of volume it reads (which partition types may hold it), its probe of a bounded stretch
// (which reads, never writes), and its factory, which makes the drive over the stretch its
// probe recognised and may still decline with null.
struct DiskBackEnd {
  VolumeFormats Format;
  Recognition (*Probe)(const Window& stretch, ClusterLayout& layout);
  std::unique_ptr<Drive> (*Make)(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length,
                                 const ClusterLayout& layout);
};

const DiskBackEnd DiskBackEnds[] = {
    {FatVolume, ProbeFatVolume, MakeFatDrive},
    {ExFatVolume, ProbeExfatVolume, MakeExfatDrive},
};

// The drive on volume "@number" of the disk (0: the one LocateVolume finds without a number).
std::unique_ptr<Drive> OpenDisk(std::unique_ptr<Medium> disk, std::uint32_t number) {
  const DiskBackEnd* chosen = nullptr;
  ClusterLayout layout;
  // The table and the probes read the first sectors through one copy of them; the stretch they
  // choose stands at the same offsets of the disk itself.
  HeadOfDisk head(*disk);
  auto probe = [&chosen, &layout](const Window& stretch, VolumeFormats admitted) {
    for (const DiskBackEnd& backEnd : DiskBackEnds) {
      if ((backEnd.Format & admitted) == 0) continue;
      ClusterLayout found;
      Recognition recognised = backEnd.Probe(stretch, found);
      if (recognised == Recognition::Volume) {
        chosen = &backEnd;
        layout = found;
      }
      if (recognised != Recognition::None) return recognised;
    }
    return Recognition::None;
  };
  std::uint64_t offset = 0, length = 0;
  if (DosError error = LocateVolume(head, number, probe, offset, length)) return std::make_unique<FailingDrive>(error);
  std::unique_ptr<Drive> drive = chosen->Make(std::move(disk), offset, length, layout);
  if (!drive) return std::make_unique<FailingDrive>(DriveNotReady);
  return drive;
}

// What a drive letter can stand for, by what its path is, never by its name: a host directory
// tree, or an image file or block device, whose contents choose the disk back end.
struct BackEnd {
  bool (*Takes)(mode_t mode, std::uint32_t partition);
  std::unique_ptr<Drive> (*Make)(const std::string& path, std::uint32_t partition);
};

const BackEnd BackEnds[] = {
    {[](mode_t mode, std::uint32_t partition) { return S_ISDIR(mode) && partition == 0; },
     [](const std::string& path, std::uint32_t) { return MakeHostDrive(path); }},
    {[](mode_t mode, std::uint32_t) { return S_ISREG(mode) || S_ISBLK(mode); },
     [](const std::string& path, std::uint32_t partition) -> std::unique_ptr<Drive> {
       std::unique_ptr<Medium> disk;
       if (DosError error = OpenImage(path, disk)) return std::make_unique<FailingDrive>(error);
       return OpenDisk(std::move(disk), partition);
     }},
};

std::unique_ptr<Drive> OpenDrive(unsigned char letter) {
  if (letter == 0) {
    // Without a working directory (it was removed) relative names have nothing to start
    // from; taking the root instead would change files the user never named.
    return MakeWorkingDirectoryDrive();
  }
  std::string variable = "QUILLO_DRIVE_";
  variable.push_back(static_cast<char>(letter));
  const char* setting = std::getenv(variable.c_str());
  if (setting == nullptr || *setting == '\0') return std::make_unique<FailingDrive>(PathNotFound);
  std::string path = setting;
  std::uint32_t partition = 0;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) partition = SplitPartition(path);
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr || stat(real, &st) != 0)
    return std::make_unique<FailingDrive>(PathNotFound);
  for (const BackEnd& backEnd : BackEnds)
    if (backEnd.Takes(st.st_mode, partition)) return backEnd.Make(real, partition);
  return std::make_unique<FailingDrive>(PathNotFound);
}

}  // namespace

Drive& DriveFor(unsigned char letter) {
  std::size_t slot = letter == 0 ? 0 : static_cast<std::size_t>(letter - 'A' + 1);
  auto& drive = Drives[slot];
  if (!drive) {
    BeforeWaiting();
    drive = OpenDrive(letter);
  }
  return *drive;
}

DosError FlushDrives() {
  DosError first = Success;
  for (auto& drive : Drives) {
    DosError error = drive ? drive->Flush() : Success;
    if (first == Success) first = error;
  }
  return first;
}

std::unique_ptr<Drive> ReplaceDrive(unsigned char letter, std::unique_ptr<Drive> drive) {
  auto& slot = Drives[static_cast<std::size_t>(letter - 'A' + 1)];
  std::swap(slot, drive);
  return drive;
}

void ForgetDrives() {
  for (auto& drive : Drives) drive.reset();
}

void InstallDiskDrive(unsigned char letter, std::unique_ptr<Medium> disk, std::uint32_t number) {
  InstallDrive(letter, OpenDisk(std::move(disk), number));
}

void InstallDiskDrive(unsigned char letter, std::vector<std::uint8_t>& bytes, std::uint64_t size,
                      std::uint32_t number) {
  InstallDiskDrive(letter, std::make_unique<MemoryMedium>(bytes, size), number);
}

}  // namespace quillo::platform
