// The disk files of emulators and virtual machines (qcow2, VHD, VHDX, VDI, VMDK) as media: the
// disk they hold is read and written through qemu's own block layer, a qemu-nbd started for the
// run and spoken to with libnbd, so that allocation, compressed clusters, backing files,
// snapshots and qemu's image locks are qemu's, and the partition tables and the FAT and exFAT
// code see one more medium of plain bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "medium.h"

namespace quillo::platform {

// What the first and last bytes of a file say it is, by each format's own signature, never by
// its name. Raw is any other file: a bare image, read directly as today. Damaged is a VHD whose
// footer fails its checksum, or a qcow2 of a version qemu does not write: qemu-nbd would take
// them (a bad VHD checksum is only a warning to it), Quillo does not.
enum class Container { Raw, Qcow2, Vhd, Vhdx, Vdi, Vmdk, Damaged };

// head: the file's first bytes (up to 512); tail: its last 512 (or all of a shorter file).
Container RecogniseContainer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);

// qemu's name for the format, as qemu-nbd -f takes it; empty for Raw and Damaged.
std::string_view QemuFormat(Container container);

// Serves the disk in the container file at path, which fd (open, checked by the caller) is,
// through a qemu-nbd of its own, and takes fd, which it keeps open for the run (with the
// caller's locks on it). qemu-nbd is given the format and the path as
// words of its command (no shell), in a process group of its own that a terminal's Ctrl-C does
// not reach, with its output and messages discarded; it listens on an abstract socket, which
// leaves no file, and it ends when the medium goes, when the connection closes, or when the
// run dies (even by SIGKILL). The image qemu-nbd opened must be the very file checked, else
// the disk is not served. Success; 152 not ready: qemu-nbd is not installed, refused the file
// (damaged, or held by a qemu lock of another program), or opened another file.
DosError OpenContainer(int fd, const std::string& path, Container container, bool writeProtected,
                       std::unique_ptr<Medium>& medium);

}  // namespace quillo::platform
