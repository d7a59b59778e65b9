// The platform's drive table: names without a letter reach the host tree from the working
// directory; a letter X is a drive when QUILLO_DRIVE_X names a host directory, an image file or a
// block device.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "drive_table.h"
#include "fat_drive.h"
#include "host_drive.h"
#include "test_hooks.h"

namespace quillo::platform {

namespace {

DriveTable TheTable;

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

// The back ends a drive letter can stand for, each with what it takes: the kind of drive comes
// from what the path is, never from its name. A new back end is one more line here.
struct BackEnd {
  bool (*Takes)(mode_t mode, std::uint32_t partition);
  std::unique_ptr<Drive> (*Make)(const std::string& path, std::uint32_t partition);
};

const BackEnd BackEnds[] = {
    {[](mode_t mode, std::uint32_t partition) { return S_ISDIR(mode) && partition == 0; },
     [](const std::string& path, std::uint32_t) { return MakeHostDrive(path); }},
    {[](mode_t mode, std::uint32_t) { return S_ISREG(mode) || S_ISBLK(mode); },
     [](const std::string& path, std::uint32_t partition) { return MakeFatDrive(path, partition); }},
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

DriveTable& Table() { return TheTable; }

Drive& DriveFor(unsigned char letter) {
  std::size_t slot = letter == 0 ? 0 : static_cast<std::size_t>(letter - 'A' + 1);
  auto& drive = TheTable.Drives[slot];
  if (!drive) drive = OpenDrive(letter);
  return *drive;
}

DosError FlushDrives() {
  DosError first = Success;
  for (auto& drive : TheTable.Drives) {
    DosError error = drive ? drive->Flush() : Success;
    if (first == Success) first = error;
  }
  return first;
}

void InstallDrive(unsigned char letter, std::unique_ptr<Drive> drive) {
  auto& slot = TheTable.Drives[static_cast<std::size_t>(letter - 'A' + 1)];
  // What was resolved or opened on the drive that goes must go with it.
  for (OpenFile& file : TheTable.Files)
    if (file.Entry.OnDrive == slot.get()) file = OpenFile{};
  TheTable.LastDirectory.Valid = false;
  TheTable.Bound.Token = 0;
  TheTable.LastSearch.Valid = false;
  slot = std::move(drive);
}

void ResetDrives() { TheTable = DriveTable{}; }

}  // namespace quillo::platform
