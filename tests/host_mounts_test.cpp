// Mounted volumes whose drivers run in this container (FUSE): an NTFS volume made by mkntfs and
// mounted by ntfs-3g, read back offline by ntfsinfo; an exFAT volume mounted by exfat-fuse. Each
// is mounted over a loop device, so that the mount is fuseblk and its unmount waits for the
// daemon to write everything out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

std::string Lines(std::initializer_list<const char*> lines) {
  std::string out = Banner;
  for (const char* l : lines) out += std::string(l) + "\r\n";
  return out;
}

// A volume image behind a loop device, mounted by a FUSE driver; unmounted, detached and
// waited for when it goes.
class FuseVolume {
 public:
  FuseVolume(const TempDir& dir, const std::string& make, const std::string& mount) : image_(dir / "volume.img") {
    mount_ = dir / "mnt";
    mkdir(mount_.c_str(), 0755);
    int status = 0;
    std::string out = Shell("truncate -s 16M " + image_ + " && " + make + " " + image_, &status);
    if (status != 0) {
      problem_ = "could not make the volume: " + out;
      return;
    }
    device_ = Shell("losetup -f --show " + image_, &status);
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    if (status != 0 || device_.rfind("/dev/", 0) != 0) {
      problem_ = "no loop device: " + device_;
      device_.clear();
      return;
    }
    out = Shell(mount + " " + device_ + " " + mount_, &status);
    if (status != 0) problem_ = "could not mount: " + out;
    else mounted_ = true;
  }
  ~FuseVolume() { Unmount(); }
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  // Unmounts (waiting for the daemon) and detaches the loop device, waiting until it is gone.
  void Unmount() {
    if (mounted_) ExitStatus("umount " + mount_);
    mounted_ = false;
    if (device_.empty()) return;
    ExitStatus("losetup -d " + device_);
    for (int i = 0; i < 100 && Shell("losetup -j " + image_).find(device_) != std::string::npos; ++i) usleep(50000);
    device_.clear();
  }
  const std::string& Problem() const { return problem_; }
  const std::string& Mount() const { return mount_; }
  const std::string& Image() const { return image_; }
  std::string operator/(const std::string& name) const { return mount_ + "/" + name; }

 private:
  std::string image_, mount_, device_, problem_;
  bool mounted_ = false;
};

RunResult RunOn(const FuseVolume& volume, const std::vector<std::string>& words) {
  RunOptions options;
  options.Env = {{"QUILLO_DRIVE_N", volume.Mount()}, {"TZ", "UTC"}};
  return RunQuillo(words, options);
}

// The attribute line of the file's $STANDARD_INFORMATION, as ntfsinfo reads the image.
std::string NtfsAttributes(const std::string& image, const std::string& name) {
  std::string info = Shell("ntfsinfo -F '" + name + "' " + image);
  std::size_t at = info.find("File attributes:");
  if (at == std::string::npos) return "missing: " + info;
  std::size_t end = info.find('\n', at);
  std::string line = info.substr(at + 16, end - at - 16);
  std::size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

std::string NtfsAlteredTime(const std::string& image, const std::string& name) {
  std::string info = Shell("ntfsinfo -F '" + name + "' " + image);
  std::size_t at = info.find("File Altered Time:");
  if (at == std::string::npos) return "missing: " + info;
  std::size_t end = info.find('\n', at);
  std::string line = info.substr(at + 18, end - at - 18);
  std::size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

TEST(HostMountsTest, Ntfs3gKeepsTheWordAndTheDosNamesThatWindowsReads) {
  REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfsinfo", "setfattr", "losetup");
  TempDir dir;
  FuseVolume ntfs(dir, "mkntfs -F -f -Q", "ntfs-3g");
  if (!ntfs.Problem().empty()) SKIP_OR_FAIL(ntfs.Problem());
  WriteFile(ntfs / "My Report.txt", "report");
  WriteFile(ntfs / "My Repo 1.txt", "repo");
  WriteFile(ntfs / "plain.txt", "plain");
  WriteFile(ntfs / "set.txt", "set");
  mkdir((ntfs / "Folder").c_str(), 0755);
  // A DOS name as Windows gives a long name, and a word set by another program.
  ASSERT_EQ(ExitStatus("setfattr -n system.ntfs_dos_name -v MYREPO~5.TXT '" + (ntfs / "My Report.txt") + "'"), 0);
  ASSERT_EQ(ExitStatus("setfattr -n system.ntfs_attrib_be -v 0x00000026 " + (ntfs / "set.txt")), 0);

  // A folder's word carries archive as NTFS keeps it. The stored DOS name stands; the other long name gets an alias; set.txt shows the word.
  const std::string listing = Lines({"FOLDER  Archive", "MYREPO~1.TXT  Archive", "MYREPO~5.TXT  Archive",
                                     "PLAIN.TXT  Archive", "SET.TXT  Hidden  System  Archive", "5 files read"});
  EXPECT_EQ(RunOn(ntfs, {"N:*.*"}).Err, listing);
  // The same where the kernel has no xattr *at calls (the hold shim makes them absent): the
  // names are read through this process's own descriptor folder.
  RunOptions older;
  older.Env = {{"QUILLO_DRIVE_N", ntfs.Mount()}, {"TZ", "UTC"}};
  older.Shim = true;
  older.Absent = "463,464,465,466";
  EXPECT_EQ(RunQuillo({"N:*.*"}, older).Err, listing);
  EXPECT_EQ(RunOn(ntfs, {"R+", "H+", "N:MYREPO~5.TXT"}).Err, Lines({"MYREPO~5.TXT  Archive", "1 files read"}));
  EXPECT_EQ(RunOn(ntfs, {"S-", "H-", "A-", "N:SET.TXT"}).Err, Lines({"SET.TXT  Hidden  System  Archive", "1 files read"}));
  EXPECT_EQ(RunOn(ntfs, {"12/25/90", "13:45:30", "N:PLAIN.TXT"}).Err, Lines({"PLAIN.TXT  Archive", "1 files read"}));
  // Read-only is the word's: the stamp of the read-only file is refused, as DOS refuses it.
  RunOn(ntfs, {"12/25/90", "13:45:30", "N:MYREPO~5.TXT"});
  EXPECT_EQ(RunOn(ntfs, {"N:*.*"}).Err, Lines({"FOLDER  Archive", "MYREPO~1.TXT  Archive", "MYREPO~5.TXT  Read-Only  Hidden  Archive",
                                             "PLAIN.TXT  Archive", "SET.TXT  None", "5 files read"}));

  ntfs.Unmount();
  EXPECT_EQ(NtfsAttributes(ntfs.Image(), "/My Report.txt"), "READONLY HIDDEN ARCHIVE (0x00000023)");
  EXPECT_EQ(NtfsAttributes(ntfs.Image(), "/set.txt"), "(0x00000000)");
  EXPECT_EQ(NtfsAttributes(ntfs.Image(), "/My Repo 1.txt"), "ARCHIVE (0x00000020)");
  EXPECT_EQ(NtfsAlteredTime(ntfs.Image(), "/plain.txt"), "Tue Dec 25 13:45:30 1990 UTC");
  EXPECT_NE(NtfsAlteredTime(ntfs.Image(), "/My Report.txt"), "Tue Dec 25 13:45:30 1990 UTC");
}

TEST(HostMountsTest, ExfatFuseListsFreshFilesAsArchiveAndStoresNothingItCannotKeep) {
  REQUIRE_TOOLS("mkfs.exfat", "mount.exfat-fuse", "fsck.exfat", "losetup");
  TempDir dir;
  FuseVolume exfat(dir, "mkfs.exfat", "mount.exfat-fuse");
  if (!exfat.Problem().empty()) SKIP_OR_FAIL(exfat.Problem());
  WriteFile(exfat / "fresh.txt", "fresh");
  WriteFile(exfat / "My Report.txt", "report");
  mkdir((exfat / "Folder").c_str(), 0755);
  const std::string listing = Lines({"FOLDER", "FRESH.TXT  Archive", "MYREPO~1.TXT  Archive", "3 files read"});
  // Every d_ino this driver gives is 4294967295: the identity is each entry's own stat.
  EXPECT_EQ(RunOn(exfat, {"N:*.*"}).Err, listing);
  EXPECT_EQ(RunOn(exfat, {"N:*.*"}).Err, listing);
  // Neither hidden (no xattrs) nor read-only (a chmod it takes and forgets) can be kept: both
  // fail and leave the file as it was.
  EXPECT_EQ(RunOn(exfat, {"H+", "N:FRESH.TXT"}).Err, Lines({"FRESH.TXT  Archive", "1 files read"}));
  EXPECT_EQ(RunOn(exfat, {"R+", "N:FRESH.TXT"}).Err, Lines({"FRESH.TXT  Archive", "1 files read"}));
  EXPECT_EQ(RunOn(exfat, {"12/25/90", "13:45:30", "N:FRESH.TXT"}).Err, Lines({"FRESH.TXT  Archive", "1 files read"}));
  EXPECT_EQ(RunOn(exfat, {"N:*.*"}).Err, listing);
  // The driver keeps no change of the modification time alone: the stamp goes with the access
  // time as it was.
  EXPECT_EQ(MtimeOf(exfat / "fresh.txt"), 662132730);
  exfat.Unmount();
  int status = 0;
  std::string fsck = Shell("fsck.exfat -n " + exfat.Image(), &status);
  EXPECT_EQ(status, 0) << fsck;
}

// exfat-fuse offers no way to the attribute byte: a system bit asked for is refused by the
// file services, the report line is as for any run, and the status says the change was not
// made. What the volume can take, a new stamp, is made and ends with 0.
TEST(HostMountsTest, ExfatFuseCannotStoreSystemAndTheStatusSaysSo) {
  REQUIRE_TOOLS("mkfs.exfat", "mount.exfat-fuse", "fsck.exfat", "losetup");
  TempDir dir;
  FuseVolume exfat(dir, "mkfs.exfat", "mount.exfat-fuse");
  if (!exfat.Problem().empty()) SKIP_OR_FAIL(exfat.Problem());
  WriteFile(exfat / "photo.jpg", "jpeg");
  RunResult system = RunOn(exfat, {"S+", "N:\\PHOTO.JPG"});
  EXPECT_EQ(system.Status, 1);
  EXPECT_EQ(system.Err, Lines({"PHOTO.JPG  Archive", "1 files read"}));
  RunResult stamp = RunOn(exfat, {"12/25/90", "13:45:30", "N:\\PHOTO.JPG"});
  EXPECT_EQ(stamp.Status, 0);
  EXPECT_EQ(MtimeOf(exfat / "photo.jpg"), 662132730);
  EXPECT_EQ(RunOn(exfat, {"N:*.*"}).Err, Lines({"PHOTO.JPG  Archive", "1 files read"}));
  exfat.Unmount();
  int status = 0;
  std::string fsck = Shell("fsck.exfat -n " + exfat.Image(), &status);
  EXPECT_EQ(status, 0) << fsck;
}

// Anyone who may write an NTFS directory may store a DOS name beside a long name of theirs;
// one that is another file's own name does not take it: the change meant for victim.txt
// reaches victim.txt, and the other file is listed by an alias.
TEST(HostMountsTest, AStoredDosNameDoesNotTakeAnotherFilesOwnName) {
  REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfsinfo", "setfattr", "losetup");
  TempDir dir;
  FuseVolume ntfs(dir, "mkntfs -F -f -Q", "ntfs-3g");
  if (!ntfs.Problem().empty()) SKIP_OR_FAIL(ntfs.Problem());
  WriteFile(ntfs / "victim.txt", "victim");
  WriteFile(ntfs / "Mine Too.txt", "mine");
  ASSERT_EQ(ExitStatus("setfattr -n system.ntfs_dos_name -v VICTIM.TXT '" + (ntfs / "Mine Too.txt") + "'"), 0);
  EXPECT_EQ(RunOn(ntfs, {"N:*.*"}).Err, Lines({"MINETO~1.TXT  Archive", "VICTIM.TXT  Archive", "2 files read"}));
  EXPECT_EQ(RunOn(ntfs, {"R+", "H+", "N:VICTIM.TXT"}).Err, Lines({"VICTIM.TXT  Archive", "1 files read"}));
  ntfs.Unmount();
  EXPECT_EQ(NtfsAttributes(ntfs.Image(), "/victim.txt"), "READONLY HIDDEN ARCHIVE (0x00000023)");
  EXPECT_EQ(NtfsAttributes(ntfs.Image(), "/Mine Too.txt"), "ARCHIVE (0x00000020)");
}

// A /proc that is not procfs (a tmpfs in a mount namespace, each self/fd/N a link to another
// directory of the volume, whose file of the same name holds a DOS name): the names and the
// store are not taken from it.
TEST(HostMountsTest, AFakeProcGivesNoDosNames) {
  REQUIRE_TOOLS("mkntfs", "ntfs-3g", "setfattr", "losetup", "unshare");
  TempDir dir;
  FuseVolume ntfs(dir, "mkntfs -F -f -Q", "ntfs-3g");
  if (!ntfs.Problem().empty()) SKIP_OR_FAIL(ntfs.Problem());
  ASSERT_EQ(mkdir((ntfs / "other").c_str(), 0755), 0);
  WriteFile(ntfs / "Long Name.txt", "mine");
  WriteFile(ntfs / "other/Long Name.txt", "other");
  ASSERT_EQ(ExitStatus("setfattr -n system.ntfs_dos_name -v STOLEN.TXT '" + (ntfs / "other/Long Name.txt") + "'"), 0);
  // With the kernel's xattr *at calls, and without them (the hold shim makes them absent).
  for (std::string kernel : {std::string(), "LD_PRELOAD=" + std::string(HOLD_SHIM) + " QUILLO_ENOSYS=463,464,465,466"}) {
    SCOPED_TRACE(kernel);
    std::string out = Shell("unshare -m --propagation private sh -c 'mount -t tmpfs fake /proc && mkdir -p /proc/self/fd && "
                            "for i in $(seq 0 63); do ln -s \"" + (ntfs / "other") + "\" /proc/self/fd/$i; done && "
                            // where a sanitizer build's run-time reads its options
                            "printf \"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0\\000\" >/proc/self/environ && "
                            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " + kernel + " QUILLO_DRIVE_N=\"" + ntfs.Mount() +
                            "\" setsid -w \"" + QuilloPath() + "\" \"N:*.*\" 2>&1'");
    ASSERT_NE(out.find("2 files read"), std::string::npos) << out;
    EXPECT_EQ(out.find("STOLEN"), std::string::npos) << out;
    EXPECT_NE(out.find("LONGNA~1.TXT"), std::string::npos) << out;
  }
}

// The calls a run makes that the trace holds: how many asked a file system's kind (fstatfs)
// and how many opened the mount table.
struct KindQueries {
  int Statfs = 0, MountTable = 0;
};

KindQueries Trace(const std::string& root, const std::vector<std::string>& words, const std::string& trace) {
  std::string command = "ASAN_OPTIONS=detect_leaks=0 QUILLO_DRIVE_Q='" + root + "' setsid -w strace -f -qq -o '" + trace +
                        "' -e trace=fstatfs,statfs,open,openat '" + QuilloPath() + "'";
  for (const std::string& w : words) command += " '" + w + "'";
  Shell(command);
  KindQueries q;
  std::istringstream in(ReadBinary(trace));
  for (std::string line; std::getline(in, line);) {
    if (line.find("statfs(") != std::string::npos) ++q.Statfs;
    if (line.find("/mountinfo") != std::string::npos) ++q.MountTable;
  }
  return q;
}

// Links beneath the drive into another file system (here an NTFS volume mounted within it):
// what each target's file system is is asked once for the file system, not once for every
// entry reached there, and the mount table is not read again for each.
TEST(HostMountsTest, TheKindOfAFileSystemIsAskedOncePerRunNotPerEntry) {
  REQUIRE_TOOLS("mkntfs", "ntfs-3g", "losetup", "strace");
  TempDir dir;
  FuseVolume ntfs(dir, "mkntfs -F -f -Q", "ntfs-3g");
  if (!ntfs.Problem().empty()) SKIP_OR_FAIL(ntfs.Problem());
  std::string links = dir / "links";
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  std::map<int, KindQueries> seen;
  int made = 0;
  for (int count : {4, 32}) {
    for (; made < count; ++made) {
      std::string name = "f" + std::to_string(made) + ".txt";
      WriteFile(ntfs / name, "x");
      ASSERT_EQ(symlink(("../mnt/" + name).c_str(), (links + "/" + name).c_str()), 0);
    }
    seen[count] = Trace(dir.Path(), {"H+", "Q:\\LINKS\\*.TXT"}, dir / "trace");
  }
  EXPECT_EQ(seen[32].Statfs, seen[4].Statfs);
  EXPECT_EQ(seen[32].MountTable, seen[4].MountTable);
  EXPECT_LE(seen[4].MountTable, 1);
  // Every link's target got what was asked: the store is the volume's.
  EXPECT_EQ(RunOn(ntfs, {"N:F31.TXT"}).Err, Lines({"F31.TXT  Hidden  Archive", "1 files read"}));
}

}  // namespace
