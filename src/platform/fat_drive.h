// A FAT12, FAT16 or FAT32 volume on a disk (an image file, a block device, bytes in memory) as
// a DOS drive. Every read and write stays inside the volume's partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drive.h"
#include "medium.h"

namespace quillo::platform {

// The drive on partition number of the disk (partition_table.h numbers them); number 0 takes
// a bare volume, else the first partition of a FAT type that holds one. A disk with no FAT
// volume there and a boot sector that claims more than its partition holds give a drive that
// is not ready (152); a disk that cannot be read, one on which every call fails with 161.
std::unique_ptr<Drive> MakeFatDrive(std::unique_ptr<Medium> disk, std::uint32_t number);

// The same on an image file or a block device, opened and held as OpenImage does; a path that
// names nothing gives a drive on which every call fails with 3.
std::unique_ptr<Drive> MakeFatDrive(const std::string& path, std::uint32_t number);

}  // namespace quillo::platform
