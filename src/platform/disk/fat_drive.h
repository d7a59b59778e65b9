// A FAT12, FAT16 or FAT32 volume on a disk (an image file, a block device, bytes in memory) as
// a DOS drive. Every read and write stays inside the volume's partition.
#pragma once

#include <cstdint>
#include <memory>

#include "cluster_volume.h"
#include "drive.h"
#include "medium.h"
#include "partition_table.h"

namespace quillo::platform {

// What the stretch of a disk holds for this back end: a FAT volume with a BPB (or, of
// exactly its size, a DOS 1.x floppy without one) that fits it, one that claims more, or none.
// Reads the boot sector and what the verdict rests on; writes nothing. For a volume, its
// layout, which the drive is made with: nothing the probe read is read again.
Recognition ProbeFatVolume(const Window& stretch, ClusterLayout& layout);

// The drive on the FAT volume at offset, of length bytes, of the disk, that the probe found
// with the layout.
std::unique_ptr<Drive> MakeFatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length,
                                    const ClusterLayout& layout);
// The same, the stretch probed first; null, with the disk dropped, when it holds none that
// fits it.
std::unique_ptr<Drive> MakeFatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length);

}  // namespace quillo::platform
