// The date and time stamp of an entry: packed as DOS stores it, unpacked into fields, and the
// rewrite of one entry's stamp as the command line asks.
#pragma once

#include <cstdint>

#include "dos_files.h"

// StampFields, PackStamp and UnpackStamp come with the file services, whose drives share the
// layout.

// Replaces the requested half or halves of the file's stamp, keeping the other bit for bit.
// A file that cannot be opened, or whose stamp cannot be read, keeps its stamp. Returns
// Success when the new stamp was stored, else the code of the call that failed (a close that
// fails after the store does not undo it).
std::uint16_t RewriteStamp(FileRecord& file);
