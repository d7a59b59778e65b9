// A FAT12, FAT16 or FAT32 volume in an image file (or a block device) as a DOS drive.
#pragma once

#include <memory>
#include <string>

#include "drive.h"

namespace quillo::platform {

// Opens and locks the image and checks its boot sector. partition 0 takes a bare volume, or
// the first FAT partition of an MBR; 1 to 4 take that partition. A file that is not a FAT
// volume, or that another process holds a lock on, gives a drive that is not ready.
std::unique_ptr<Drive> MakeFatDrive(const std::string& path, int partition);

}  // namespace quillo::platform
