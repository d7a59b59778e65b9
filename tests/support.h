// Shared helpers for the tests: temporary directories, extended attributes, the built program
// run as a user runs it, and the tool's process-wide state reset between tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "short_text.h"

namespace quillo::test {

// A CI run (CI=true) has every tool and feature the tests use installed by scripts/setup, so
// there a test that cannot run is a fault of the machine and fails; elsewhere it is skipped.
bool InCi();

// The tools among these that are not on PATH, separated by blanks; empty when all are there.
std::string MissingTools(std::initializer_list<const char*> tools);

}  // namespace quillo::test

// Skips the current test, or fails it in CI; like GTEST_SKIP, it returns from the caller.
#define SKIP_OR_FAIL(reason)                                                       \
  do {                                                                             \
    if (::quillo::test::InCi()) {                                                  \
      GTEST_FAIL() << (reason) << " (CI=true: a test may not skip)";               \
    } else {                                                                       \
      GTEST_SKIP() << (reason);                                                    \
    }                                                                              \
  } while (false)

// Skips or fails the current test unless every named tool is on PATH.
#define REQUIRE_TOOLS(...)                                                              \
  do {                                                                                  \
    const std::string quillo_missing_tools = ::quillo::test::MissingTools({__VA_ARGS__}); \
    if (!quillo_missing_tools.empty()) SKIP_OR_FAIL("not installed: " + quillo_missing_tools); \
  } while (false)

namespace quillo::test {

std::string ToString(const ShortText& text);

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the bytes as the whole file; a write that fails fails the test.
void WriteFile(const std::string& path, const std::string& content = "");
// The user.DOSATTRIB value, whole, of the path itself (a link is not followed).
std::optional<std::string> GetDosAttrib(const std::string& path);
void SetDosAttrib(const std::string& path, const std::string& value);
mode_t ModeOf(const std::string& path);
// Modification time as seconds since the epoch, and the access time.
std::int64_t MtimeOf(const std::string& path);
std::int64_t AtimeOf(const std::string& path);
void SetTimes(const std::string& path, std::int64_t atime, std::int64_t mtime);
// Seconds since the epoch of a local time.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second);

struct RunResult {
  int Status = -1;    // the exit status, or 128 + the signal that ended it
  std::string Out;    // standard output
  std::string Err;    // standard error: the console when there is no terminal
  bool Held = false;  // the run reached the call the hold shim was to hold it at
  std::size_t Holds = 0;  // how many of its holds it reached
};

struct RunOptions {
  std::string Cwd;
  std::map<std::string, std::string> Env;  // added to the test's environment
  bool AsNobody = false;                   // drop to uid and gid 65534 first
  std::string Program;                     // another copy of the program to run
  // Standard input, output and error marked closed when the program starts; standard input is
  // /dev/null when it is open.
  std::array<bool, 3> Closed{};
  // The hold shim (hold_shim.cpp says how) preloaded, the program stopped before a chosen C
  // library call while the test changes the tree under it. With AsNobody, the program and the
  // shim run from copies that an ordinary user can reach, made once.
  bool Shim = false;
  std::string Hold;                                  // QUILLO_HOLD: names:N[:path]; empty: no hold
  std::string Absent;                                // QUILLO_ENOSYS: calls the shim fails with ENOSYS
  std::function<void()> InChild;                     // as root in the child, before the environment
  std::function<void(pid_t program)> WhileHeld;      // called while the run is held
  std::vector<std::function<void(pid_t program)>> ThenHeld;  // at the second hold on, in turn
  std::function<void()> AfterDrop;                   // in the child after the drop, before the run
};

// Runs the body in a child process as the ordinary user 65534 (no groups), and returns what
// it returned (0 to 255), or -1 when the child could not drop to that user.
int RunAsNobody(const std::function<int()>& body);

// Runs the built program in a new session, so that it has no controlling terminal; its output
// and error are captured in files under TMPDIR. A run held by the shim that never reaches its
// hold nor ends fails the test after a minute.
RunResult RunQuillo(const std::vector<std::string>& arguments, const RunOptions& options = {});

// The program under a pseudo-terminal that is its controlling terminal.
struct PtyRun {
  int Status = -1;
  std::string Screen;  // what the terminal received
};

// Standard output goes to stdoutFile when one is named. With interruptAfterBytes set, SIGINT
// is sent once the terminal has received that much; since a terminal that is not read stops
// its writer, the run cannot get ahead of that. With meanwhile given, it is called at that
// point instead, while the run waits for the terminal, and the run goes on after it.
PtyRun RunOnPty(const std::vector<std::string>& arguments, const RunOptions& options,
                const std::string& stdoutFile = "", int interruptAfterBytes = -1,
                const std::function<void()>& meanwhile = {});

// The four messages for refused arguments, as the README's Messages section gives them, in
// its order: date, time, attribute, no file name. The tests hold the program to its manual.
enum MessageKind { DateMessage = 0, TimeMessage = 1, AttributeMessage = 2, NoFileMessage = 3 };
const std::string& Message(MessageKind kind);

// Copies the built program to path, executable by everyone: the build tree may lie where an
// ordinary user cannot reach it.
void CopyProgram(const std::string& path);

// The partitions that sfdisk reads from a disk image: number -> (first sector, sectors).
std::map<int, std::pair<std::uint64_t, std::uint64_t>> SfdiskPartitions(const std::string& image);
// Rewrites both GPT headers of a disk that sfdisk partitioned (128 entries of 128 bytes, 512-byte
// sectors) to say 64 entries of 256 bytes, the entries moved to that stride in the same arrays
// and every CRC made anew: a GPT right in all but its entry size. False when the disk holds no
// such table.
bool WidenGptEntries(std::string& disk);
// A 1.44 MB FAT12 image made by mkfs.fat, the same on every call, whose root holds an empty file with the attribute
// byte for each 11-byte name, written into its entry as given and in order: bytes that mtools
// would refuse, as a damaged or hostile image holds them, included. Returns the image's path.
std::string MakeImageWithNames(const TempDir& dir, const std::vector<std::string>& names, char attribute = 0x20);

// Runs a shell command (mtools' geometry check off); what it wrote to its output and error,
// and its exit status through status.
std::string Shell(const std::string& command, int* status = nullptr);
// Runs a shell command that must succeed; when it does not, the test fails with the command
// and what it wrote.
void Must(const std::string& command);

// Runs a shell command, its output and error discarded; its exit status, -1 when it did not
// exit.
int ExitStatus(const std::string& command);

// The attribute letters that mattrib shows for a name on an image ("missing" when it shows none).
std::string Mattrib(const std::string& image, const std::string& name);

// The bytes of a file; empty when it cannot be read.
std::string ReadBinary(const std::string& path);

// exFAT images, made by mkfs.exfat (exfatprogs) and filled through exfat-fuse over a loop
// device, as a user's card is.
//
// A loop device on the stretch of an image (the whole file when size is 0) with logical
// sectors of sectorBytes; empty when none could be attached.
std::string AttachLoop(const std::string& image, std::uint64_t offset = 0, std::uint64_t size = 0,
                       std::uint32_t sectorBytes = 512);
// Detaches it, and waits until losetup -a no longer lists it (the FUSE daemon that held it
// may still be going); false when it is still listed after ten seconds.
bool DetachLoop(const std::string& device);
// Makes an exFAT volume of bytes in a new image file, with a label; with sectorBytes 4096
// mkfs.exfat formats a loop device of 4096-byte logical sectors, since it takes the sector size
// from the device. Throws when it cannot.
void MakeExfatImage(const std::string& image, std::uint64_t bytes, const std::string& label,
                    std::uint32_t sectorBytes = 512);
// Mounts the exFAT volume on device through exfat-fuse (with TZ=tz for the daemon, which reads
// a stamp without a valid UTC offset as its own local time), runs the shell script in its
// root, and unmounts; the script's exit status, -1 when the mount failed.
int InExfatMount(const std::string& device, const std::string& script, bool readOnly = false,
                 const std::string& tz = "UTC");
// The same for an image (or a stretch of it): attached, mounted, run, unmounted, detached.
int InExfatImage(const std::string& image, const std::string& script, bool readOnly = false,
                 std::uint64_t offset = 0, std::uint64_t size = 0, const std::string& tz = "UTC");
// fsck.exfat -n on an image (or on a loop device over its stretch): its output, and status.
std::string FsckExfat(const std::string& image, int* status, std::uint64_t offset = 0, std::uint64_t size = 0);

// The offset in the image's bytes of the in-use File entry whose set holds the name (ASCII,
// its first 15 characters in the set's first File Name entry); npos when there is none.
std::size_t ExfatSetAt(const std::string& bytes, const std::string& name);
// The whole entry set that starts there: the File entry and its secondaries.
std::string ExfatSet(const std::string& bytes, std::size_t at);
// The set checksum as exFAT computes it over a whole set.
std::uint16_t ExfatSetChecksum(const std::string& set);

// The path of the built program.
std::string QuilloPath();

// What a terminal with its default output processing (OPOST, ONLCR) receives for the bytes a
// program writes: each code 10 becomes code 13, code 10.
std::string ThroughOutputProcessing(const std::string& written);

// Resets the tool's process-wide records and the platform's drives for an in-process test.
void ResetRun();

// Thrown by the end hook in place of the process end.
struct RunEnded {
  int Status;
};

// Runs a routine that may end the run, with the console captured; returns the status, or -1
// when the routine returned.
int CaptureRun(void (*routine)(), std::string& console);

}  // namespace quillo::test
