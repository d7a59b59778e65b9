// An exFAT volume on a disk (an image file, a block device, bytes in memory) as a DOS drive.
// exFAT keeps long names only: each entry is shown under the 8.3 alias that dos_aliases.h
// makes of its name. Of the volume only the attribute bits and the last-modified stamp of the
// matched entries change, with the checksum of their entry sets; every read and write stays
// inside the volume's stretch of the disk.
#pragma once

#include <cstdint>
#include <memory>

#include "cluster_volume.h"
#include "drive.h"
#include "medium.h"
#include "partition_table.h"

namespace quillo::platform {

// What the stretch of a disk holds for this back end: an exFAT volume whose boot region (or,
// failing that, its backup) passes its checksum and that fits the stretch; damaged when the
// boot sector names exFAT but neither region's checksum holds, its layout does not hold
// together, or it claims more than the stretch; else none. Reads the boot regions; writes
// nothing. For a volume, its layout, which the drive is made with: nothing the probe read is
// read again.
Recognition ProbeExfatVolume(const Window& stretch, ClusterLayout& layout);

// The drive on the exFAT volume at offset, of length bytes, of the disk, that the probe found
// with the layout.
std::unique_ptr<Drive> MakeExfatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length,
                                      const ClusterLayout& layout);
// The same, the stretch probed first; null, with the disk dropped, when it holds none that
// fits it.
std::unique_ptr<Drive> MakeExfatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length);

}  // namespace quillo::platform
