// The date and time stamp of an entry: packed as DOS stores it, unpacked into fields, and the
// rewrite of one entry's stamp as the command line asks.
#pragma once

#include <cstdint>

#include "dos_files.h"

struct StampFields {
  std::uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

StampFields UnpackStamp(PackedStamp stamp);

// For a year from 1980 to 2107 and every other field within its bit field; an odd second is
// stored as the even second below it.
PackedStamp PackStamp(const StampFields& fields);

// Replaces the requested half or halves of the file's stamp, keeping the other bit for bit.
// A file that cannot be opened, or whose stamp cannot be read, keeps its stamp.
void RewriteStamp(FileRecord& file);
