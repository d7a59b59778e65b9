// The drive table: which back end each drive letter is, for the run. A drive is made when its
// letter is first used and lives as long as the table keeps it. The table holds drives only;
// what the file services keep between calls is their own.
#pragma once

#include <memory>

#include "drive.h"

namespace quillo::platform {

// The drive for a letter ('A' to 'Z'), or for names without one (0); never null. A letter
// without a drive gives one on which every call fails with 3.
Drive& DriveFor(unsigned char letter);

// Flushes every drive that was used; the first failure, or Success.
DosError FlushDrives();

// Puts the drive in the place of the letter ('A' to 'Z') and hands back the one it replaces
// (null when none was made), so that whoever knew of that one can forget it before it goes.
std::unique_ptr<Drive> ReplaceDrive(unsigned char letter, std::unique_ptr<Drive> drive);

// Forgets every drive; each is flushed as it goes.
void ForgetDrives();

}  // namespace quillo::platform
