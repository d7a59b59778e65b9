// The date and time stamp of an entry: packed as DOS stores it, unpacked into fields, and the
// rewrite of one entry's stamp as the command line asks.
#pragma once

#include <cstdint>

#include "dos_files.h"

// StampFields, PackStamp and UnpackStamp come with the file services, whose drives share the
// layout.

// The date and time of the command line as two masks, made once before a run's search: the
// bits of a stamp that stay, the half that is not asked for, and the bits the halves asked
// for get. A date before 1980 is the earliest date a stamp holds.
struct StampEditMasks {
  PackedStamp Keep = 0xFFFFFFFFu;
  PackedStamp Sets = 0;
};
extern StampEditMasks StampEdit;

// Makes StampEdit from the date and time of ChangeRequest.
void PrepareStampEdit();

// The stamp with the prepared halves put in.
inline PackedStamp PreparedStamp(PackedStamp stamp) { return (stamp & StampEdit.Keep) | StampEdit.Sets; }

// Replaces the prepared half or halves of the file's stamp, keeping the other bit for bit.
// A file that cannot be opened, or whose stamp cannot be read, keeps its stamp. Returns
// Success when the new stamp was stored, else the code of the call that failed (a close that
// fails after the store does not undo it).
std::uint16_t RewriteStamp(FileRecord& file);
