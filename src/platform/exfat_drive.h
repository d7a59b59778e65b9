// An exFAT volume on a disk (an image file, a block device, bytes in memory) as a DOS drive.
// exFAT keeps long names only: each entry is shown under the 8.3 alias that dos_aliases.h
// makes of its name. Of the volume only the attribute bits and the last-modified stamp of the
// matched entries change, with the checksum of their entry sets; every read and write stays
// inside the volume's stretch of the disk.
#pragma once

#include <cstdint>
#include <memory>

#include "drive.h"
#include "medium.h"

namespace quillo::platform {

// What a stretch of a disk holds for this back end.
enum class ExfatProbe {
  Volume,   // an exFAT boot region whose checksum holds, and a volume that fits the stretch
  Damaged,  // an exFAT boot sector, but neither boot region's checksum holds, or a volume
            // that claims more than the stretch
  None,     // no exFAT boot sector
  Unreadable,
};

// Reads the boot regions; writes nothing.
ExfatProbe ProbeExfatVolume(const Window& stretch);

// The drive on the exFAT volume at offset, of length bytes, of the disk; null, with the disk
// dropped, when the stretch holds none that fits it.
std::unique_ptr<Drive> MakeExfatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length);

}  // namespace quillo::platform
