// Hooks for tests that run the tool's routines inside the test process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillo::platform {

// Called by EndProgram in place of ending the process; it must not return (a test hook
// throws). Null restores the real end.
void SetEndHook(void (*hook)(int status));

// Console output goes, as plain characters, to the string instead of the display; null ends it.
void CaptureConsole(std::string* sink);

// Replaces the command line; the words are cut as the run-time cuts argv.
void SetArguments(const std::vector<std::string>& arguments);

class Drive;

// Puts a drive of the test's own in the table, for a letter ('A' to 'Z').
void InstallDrive(unsigned char letter, std::unique_ptr<Drive> drive);

// Puts a disk drive over bytes in memory in the table, as QUILLO_DRIVE_X=image@number would
// (the disk back end that recognises the volume): reads and writes go to the vector, which must
// outlive the drive; past its end, up to size, the image reads as zeros.
void InstallDiskDrive(unsigned char letter, std::vector<std::uint8_t>& bytes, std::uint64_t size,
                      std::uint32_t number);

class Medium;

// The same over a medium of the test's own.
void InstallDiskDrive(unsigned char letter, std::unique_ptr<Medium> disk, std::uint32_t number);

// Forgets every drive and all that the file services kept, so that the next call sees the
// environment and working directory anew.
void ResetDrives();

}  // namespace quillo::platform
