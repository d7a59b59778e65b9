// The exit status of whole runs, one case for each outcome a script can meet: every asked
// change made (a listing, a search that matched nothing, directories and the label that take no
// change by DOS's rule), a matched file that did not get its change (a write-protected image, a
// read-only file's stamp, a file the user may not change), and a file specification that could
// not be searched (a letter without a drive, a missing image or folder, a disk that is no
// volume or is in use, a refused argument). The screen is the same as for any run. Images are
// made by mkfs.fat and mtools and read back by mattrib and mdir.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver.h"
#include "medium.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

// What mdir shows of the whole image: names, attributes seen through mattrib, sizes and stamps.
std::string ImageState(const std::string& image) {
  return Shell("mdir -i '" + image + "' -a ::/ ::/WORK") + Shell("mattrib -i '" + image + "' -/ ::/");
}

enum class DriveKind { Image, WriteProtectedImage, LockedImage, MissingImage, NotAVolume, Unset };

struct Row {
  const char* Name;
  DriveKind Kind;
  std::vector<std::string> Words;
  std::string Console;  // after the banner
  int Status;
  bool Changes;  // whether the drive is to be changed by the run
};

TEST(ExitStatusTest, EachOutcomeHasItsStatusAndTheScreenStaysAsDosShowsIt) {
  REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mattrib", "mdir");
  const std::string root = "LABEL  None\r\nNOTES.TXT  Archive\r\nWORK\r\n3 files read\r\n";
  const Row rows[] = {
      {"every asked change made", DriveKind::Image, {"H+", "12/25/90", "A:\\NOTES.TXT"},
       "NOTES.TXT  Archive\r\n1 files read\r\n", 0, true},
      {"the label and a directory take no change", DriveKind::Image, {"H+", "12/25/90", "A:\\*.*"}, root, 0, true},
      {"a listing of a write-protected image", DriveKind::WriteProtectedImage, {"A:\\*.*"}, root, 0, false},
      {"a wildcard that matched nothing", DriveKind::Image, {"H+", "A:\\*.XYZ"}, "0 files read\r\n", 0, false},
      {"a name that is not there", DriveKind::Image, {"H+", "A:\\NONE.TXT"}, "0 files read\r\n", 0, false},
      {"a change on a write-protected image", DriveKind::WriteProtectedImage, {"H+", "A:\\*.*"}, root, 1, false},
      {"a date for a file that R+ made read-only first", DriveKind::Image, {"R+", "12/25/90", "A:\\NOTES.TXT"},
       "NOTES.TXT  Archive\r\n1 files read\r\n", 1, true},
      {"a drive letter that is not set", DriveKind::Unset, {"H+", "A:\\*.*"}, "0 files read\r\n", 2, false},
      {"an image that is not there", DriveKind::MissingImage, {"H+", "A:\\*.*"}, "0 files read\r\n", 2, false},
      {"a folder that is not there", DriveKind::Image, {"H+", "A:\\NODIR\\*.*"}, "0 files read\r\n", 2, false},
      {"a disk that holds no volume", DriveKind::NotAVolume, {"H+", "A:\\*.*"}, "0 files read\r\n", 2, false},
      {"an image in use by another program", DriveKind::LockedImage, {"H+", "A:\\*.*"}, "0 files read\r\n", 2, false},
      {"a refused argument", DriveKind::Image, {"H+", "13/1/90", "A:\\*.*"}, Message(DateMessage) + "\r\n", 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    std::string image = dir / "floppy.img";
    WriteFile(dir / "notes.txt", "hello\n");
    Must("mkfs.fat -C -n LABEL '" + image + "' 1440 >/dev/null && mcopy -i '" + image + "' '" + (dir / "notes.txt") +
         "' ::/NOTES.TXT && mmd -i '" + image + "' ::/WORK");
    RunOptions options;
    std::string drive = image;
    if (row.Kind == DriveKind::WriteProtectedImage) {
      ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    }
    if (row.Kind == DriveKind::MissingImage) drive = dir / "missing.img";
    if (row.Kind == DriveKind::NotAVolume) WriteFile(image, std::string(1474560, '\0'));
    if (row.Kind != DriveKind::Unset) options.Env["QUILLO_DRIVE_A"] = drive;
    int held = -1;
    if (row.Kind == DriveKind::LockedImage) {
      held = open(image.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    std::string before = ImageState(image);
    std::string bytes = ReadBinary(image);
    RunResult run = RunQuillo(row.Words, options);
    if (held >= 0) close(held);
    EXPECT_EQ(run.Status, row.Status);
    EXPECT_EQ(run.Err, Banner + row.Console);
    EXPECT_EQ(run.Out, "");
    if (row.Changes) {
      EXPECT_NE(ImageState(image), before) << "the asked changes were not made";
      EXPECT_EQ(ExitStatus("fsck.fat -n '" + image + "'"), 0);
    } else {
      EXPECT_TRUE(ReadBinary(image) == bytes) << "the image changed";
    }
    if (row.Status == 0 && row.Changes && row.Words[1] == "12/25/90") {
      // Every change asked was made: hidden, and the new date.
      EXPECT_EQ(Mattrib(image, "::/NOTES.TXT"), "AH");
      EXPECT_NE(Shell("mdir -a -i '" + image + "' ::/NOTES.TXT").find("1990-12-25"), std::string::npos);
    }
  }
}

// A host tree whose file is root's, 0644, changed by the ordinary user nobody: the switch is
// refused, nothing changes, the report line is as for any run and the status is 1. Changes of
// the user's own file in the same run are made.
TEST(ExitStatusTest, AFileTheUserMayNotChange) {
  if (geteuid() != 0) SKIP_OR_FAIL("needs root to act as another user");
  TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  WriteFile(dir / "notes.txt", "hello\n");
  WriteFile(dir / "mine.txt", "mine\n");
  ASSERT_EQ(chown((dir / "mine.txt").c_str(), 65534, 65534), 0);
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = dir.Path();
  options.AsNobody = true;
  options.Program = dir / "quillo";
  CopyProgram(options.Program);
  RunResult theirs = RunQuillo({"H+", "A:\\NOTES.TXT"}, options);
  EXPECT_EQ(theirs.Status, 1);
  EXPECT_EQ(theirs.Err, Banner + "NOTES.TXT  Archive\r\n1 files read\r\n");
  EXPECT_FALSE(GetDosAttrib(dir / "notes.txt"));
  EXPECT_EQ(ModeOf(dir / "notes.txt"), 0644u);
  RunResult mine = RunQuillo({"H+", "A:\\MINE.TXT"}, options);
  EXPECT_EQ(mine.Status, 0);
  EXPECT_EQ(GetDosAttrib(dir / "mine.txt"), "0x22");
  // Both in one run: the one refusal is the run's status.
  RunResult both = RunQuillo({"S+", "A:\\*.TXT"}, options);
  EXPECT_EQ(both.Status, 1);
  EXPECT_EQ(GetDosAttrib(dir / "mine.txt"), "0x26");
  EXPECT_FALSE(GetDosAttrib(dir / "notes.txt"));
}

// A disk that takes every write into its cache and then cannot make them last, as one whose
// cache flush fails (fdatasync's EIO): the run's changes are held back and written at its end,
// so the final flush is where the failure shows. The bytes are a real image's.
class CacheLosingMedium final : public quillo::platform::Medium {
 public:
  explicit CacheLosingMedium(std::vector<std::uint8_t>& bytes) : inner_(bytes, bytes.size()) {}
  DosError Read(std::uint64_t at, std::span<std::uint8_t> into) override { return inner_.Read(at, into); }
  DosError Write(std::uint64_t at, std::span<const std::uint8_t> bytes) override {
    written_ = true;
    return inner_.Write(at, bytes);
  }
  DosError Flush() override { return written_ ? WriteFault : Success; }
  std::uint64_t Size() const override { return inner_.Size(); }

 private:
  quillo::platform::MemoryMedium inner_;
  bool written_ = false;
};

TEST(ExitStatusTest, AFinalFlushThatFailsIsAChangeNotMade) {
  REQUIRE_TOOLS("mkfs.fat", "mcopy");
  TempDir dir;
  std::string image = dir / "floppy.img";
  WriteFile(dir / "notes.txt", "hello\n");
  Must("mkfs.fat -C '" + image + "' 1440 >/dev/null && mcopy -i '" + image + "' '" + (dir / "notes.txt") + "' ::/NOTES.TXT");
  std::string file = ReadBinary(image);
  const struct {
    std::vector<std::string> Words;
    std::string Console;
    int Status;
  } cases[] = {
      // A listing writes nothing, and there is nothing to flush.
      {{"A:\\*.*"}, "NOTES.TXT  Archive\r\n1 files read\r\n", 0},
      {{"H+", "A:\\*.*"}, "NOTES.TXT  Archive\r\n1 files read\r\n", 1},
      {{"12/25/90", "A:\\NOTES.TXT"}, "NOTES.TXT  Archive\r\n1 files read\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0]);
    std::vector<std::uint8_t> bytes(file.begin(), file.end());
    ResetRun();
    quillo::platform::InstallDiskDrive('A', std::make_unique<CacheLosingMedium>(bytes), 0);
    quillo::platform::SetArguments(c.Words);
    std::string console;
    EXPECT_EQ(CaptureRun(RunQuillo, console), c.Status);
    EXPECT_EQ(console, Banner + c.Console);
    ResetRun();
  }
}

}  // namespace
