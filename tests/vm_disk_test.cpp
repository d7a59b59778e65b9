// The disk files of emulators and virtual machines as drives: raw disks made by mkfs.fat,
// mkfs.exfat and sfdisk, converted by qemu-img to each format, changed by the built program
// through the qemu-nbd it starts, then converted back to raw and read by mtools, fsck.fat,
// fsck.exfat and exfat-fuse, with qemu-img check on the container. Disks that are held,
// damaged or cannot be served, and runs that end by a signal, leave the file as it was and no
// qemu-nbd behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "container_medium.h"
#include "support.h"

using namespace quillo::test;
using quillo::platform::Container;
using quillo::platform::RecogniseContainer;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";
const std::string NotReady = Banner + "0 files read\r\n";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

RunResult RunOn(const std::string& drive, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& env = {}) {
  RunOptions options;
  options.Env = env;
  options.Env["QUILLO_DRIVE_C"] = drive;
  options.Env["TZ"] = "UTC0";
  return RunQuillo(arguments, options);
}

// What a file under /proc holds now; empty when its process is gone meanwhile.
std::string ReadProc(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// The processes, other than zombies, whose command line holds the path: the qemu-nbd that a
// run started for the file names it.
std::vector<int> ServersOf(const std::string& path) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    // Else every check that no server is left would pass without looking.
    ADD_FAILURE() << "/proc cannot be read";
    return found;
  }
  while (const dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string line = ReadProc("/proc/" + std::to_string(pid) + "/cmdline");
    std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && line.find(path) != std::string::npos && line.rfind("qemu-nbd", 0) == 0) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Whether every server of the path is gone within the time.
bool ServersGone(const std::string& path, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!ServersOf(path).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The offsets at which two files differ.
std::vector<std::size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

// The modification time that exfat-fuse shows for a path in the volume at a stretch of the
// image, or -1.
std::int64_t FuseMtime(const std::string& image, const std::string& path, std::uint64_t offset, std::uint64_t size) {
  TempDir out;
  std::string file = out / "mtime";
  if (InExfatImage(image, "stat -c %Y '" + path + "' > '" + file + "'", true, offset, size) != 0) return -1;
  std::string text = ReadBinary(file);
  return text.empty() ? -1 : std::stoll(text);
}

// Where the disk's volume lies, and what it is.
struct Layout {
  const char* Name;
  const char* Suffix;  // what the drive's path takes after the file's
  std::uint64_t Offset, Size;
  bool Exfat;
};
const Layout Layouts[] = {
    {"Fat16WholeDisk", "", 0, 32 << 20, false},
    {"Fat32InMbrPartition1", "@1", 1 << 20, (40 << 20) - (1 << 20), false},
    {"ExfatInGptPartition2", "@2", 6144 * 512, 36864 * 512, true},
};

// A raw disk of the layout with \WORK holding A.TXT, B.TXT and C.TXT, each with its archive
// bit alone, made in that order.
void MakeRawDisk(const Layout& layout, const std::string& disk, const TempDir& dir) {
  std::string q = Quoted(disk);
  if (std::string(layout.Name) == "Fat16WholeDisk") {
    Must("mkfs.fat -F 16 -n VMDISK -C " + q + " 32768");
  } else if (!layout.Exfat) {
    Must("truncate -s 40M " + q + " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + q);
    Must("mkfs.fat -F 32 -s 1 -n VMDISK --offset 2048 " + q + " 39936");
  } else {
    Must("truncate -s 24M " + q + " && printf 'label: gpt\\nstart=2048, size=4096, type=0FC63DAF-8483-4772-8E79-"
         "3D69D8477DE4\\nstart=6144, size=36864, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " + q);
    std::string loop = AttachLoop(disk, layout.Offset, layout.Size);
    ASSERT_FALSE(loop.empty());
    EXPECT_EQ(ExitStatus("mkfs.exfat -L VMDISK " + loop), 0);
    EXPECT_EQ(InExfatMount(loop, "mkdir WORK && for f in a.txt b.txt c.txt; do printf hello > WORK/$f; sleep 0.01; done"), 0);
    EXPECT_TRUE(DetachLoop(loop));
    return;
  }
  WriteFile(dir / "text", "hello");
  std::string i = "-i " + Quoted(disk + "@@" + std::to_string(layout.Offset)) + " ";
  Must("mmd " + i + "::/WORK");
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) Must("mcopy " + i + Quoted(dir / "text") + " ::/WORK/" + name);
}

struct Format {
  const char* Name;
  const char* Qemu;     // qemu-img's name of it
  const char* Options;  // of qemu-img convert -O
  bool Checks;          // qemu-img check knows the format
};
const Format Formats[] = {
    {"Qcow2", "qcow2", "", true},
    {"VhdDynamic", "vpc", "subformat=dynamic,force_size=on", false},
    {"VhdFixed", "vpc", "subformat=fixed,force_size=on", false},
    {"Vhdx", "vhdx", "", true},
    {"Vdi", "vdi", "", true},
    {"VmdkMonolithicSparse", "vmdk", "subformat=monolithicSparse", true},
    // A descriptor naming its extent, a file beside it.
    {"VmdkMonolithicFlat", "vmdk", "subformat=monolithicFlat", true},
};

std::string Convert(const Format& format, const std::string& from, const std::string& to) {
  std::string options = *format.Options ? std::string(" -o ") + format.Options : "";
  return "qemu-img convert -f raw -O " + std::string(format.Qemu) + options + " " + Quoted(from) + " " + Quoted(to);
}

class VmDiskTest : public testing::TestWithParam<std::tuple<Format, Layout>> {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("qemu-img", "qemu-nbd", "mkfs.fat", "mtools", "sfdisk", "fsck.fat", "mkfs.exfat", "fsck.exfat");
  }
  TempDir dir;
};

// List, H+ S+ A-, R+ and a date, each a run of its own; then what each tool reads back.
TEST_P(VmDiskTest, ChangesLandInTheContainer) {
  const auto& [format, layout] = GetParam();
  std::string raw = dir / "disk.raw", container = dir / "disk.vm", back = dir / "back.raw";
  ASSERT_NO_FATAL_FAILURE(MakeRawDisk(layout, raw, dir));
  Must(Convert(format, raw, container));
  std::string drive = container + layout.Suffix;

  EXPECT_EQ(RunOn(drive, {"C:\\WORK\\*.*"}).Err,
            Banner + ".\r\n..\r\nA.TXT  Archive\r\nB.TXT  Archive\r\nC.TXT  Archive\r\n5 files read\r\n");
  EXPECT_EQ(RunOn(drive, {"H+", "S+", "A-", "C:\\WORK\\A.TXT"}).Err, Banner + "A.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(RunOn(drive, {"R+", "C:\\WORK\\B.TXT"}).Err, Banner + "B.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(RunOn(drive, {"12/25/90", "13:45:30", "C:\\WORK\\C.TXT"}).Err, Banner + "C.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(RunOn(drive, {"C:\\WORK\\*.*"}).Err,
            Banner + ".\r\n..\r\nA.TXT  Hidden  System\r\nB.TXT  Read-Only  Archive\r\nC.TXT  Archive\r\n5 files read\r\n");
  EXPECT_TRUE(ServersOf(container).empty());
  if (format.Checks) {
    EXPECT_EQ(ExitStatus("qemu-img check -f " + std::string(format.Qemu) + " " + Quoted(container)), 0);
  }

  Must("qemu-img convert -f " + std::string(format.Qemu) + " -O raw " + Quoted(container) + " " + Quoted(back));
  std::string before = ReadBinary(raw), after = ReadBinary(back);
  ASSERT_EQ(before.size(), after.size());
  std::vector<std::size_t> changed = Differences(before, after);
  EXPECT_FALSE(changed.empty());
  if (!layout.Exfat) {
    // Only attribute bytes and last-write stamps of entries changed.
    for (std::size_t at : changed) {
      std::size_t field = (at - layout.Offset) % 32;
      EXPECT_TRUE(at >= layout.Offset && (field == 11 || (field >= 22 && field <= 25))) << "byte " << at;
    }
    std::string image = back + "@@" + std::to_string(layout.Offset);
    EXPECT_EQ(Mattrib(image, "::/WORK/A.TXT"), "SH");
    EXPECT_EQ(Mattrib(image, "::/WORK/B.TXT"), "AR");
    EXPECT_EQ(Mattrib(image, "::/WORK/C.TXT"), "A");
    std::string listing = Shell("mdir -a -i " + Quoted(image) + " ::/WORK");
    EXPECT_NE(listing.find("C        TXT         5 1990-12-25  13:45"), std::string::npos) << listing;
    EXPECT_NE(listing.find("A        TXT         5"), std::string::npos) << listing;
    std::string volume = dir / "volume";
    WriteFile(volume, after.substr(layout.Offset, layout.Size));
    int status = 0;
    std::string fsck = Shell("fsck.fat -n " + Quoted(volume), &status);
    EXPECT_EQ(status, 0) << fsck;
  } else {
    // Only the File entries of the three sets changed.
    std::size_t a = ExfatSetAt(after, "a.txt"), b = ExfatSetAt(after, "b.txt"), c = ExfatSetAt(after, "c.txt");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    for (std::size_t at : changed)
      EXPECT_TRUE((at >= a && at < a + 32) || (at >= b && at < b + 32) || (at >= c && at < c + 32)) << "byte " << at;
    EXPECT_EQ(after[a + 4], 0x06);
    EXPECT_EQ(after[b + 4], 0x21);
    EXPECT_EQ(after[c + 4], 0x20);
    int status = 0;
    std::string fsck = FsckExfat(back, &status, layout.Offset, layout.Size);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(FuseMtime(back, "WORK/c.txt", layout.Offset, layout.Size), 662132730);  // 1990-12-25 13:45:30 UTC
  }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndLayouts, VmDiskTest,
                         testing::Combine(testing::ValuesIn(Formats), testing::ValuesIn(Layouts)),
                         [](const testing::TestParamInfo<VmDiskTest::ParamType>& param) {
                           return std::string(std::get<0>(param.param).Name) + "_" + std::get<1>(param.param).Name;
                         });

// A qcow2 of the whole-disk FAT16 layout, in the fixture's directory.
class Qcow2Test : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("qemu-img", "qemu-nbd", "qemu-io", "mkfs.fat", "mtools", "fsck.fat");
    ASSERT_NO_FATAL_FAILURE(MakeRawDisk(Layouts[0], raw, dir));
  }
  std::string Qcow2(const std::string& name, const std::string& options = "") {
    std::string path = dir / name;
    Must("qemu-img convert -f raw -O qcow2 " + options + " " + Quoted(raw) + " " + Quoted(path));
    return path;
  }
  // The mattrib letters of A.TXT in the disk that a qcow2 (or its snapshot) shows.
  std::string AttributesOfA(const std::string& qcow2, const std::string& snapshot = "") {
    std::string back = dir / "back.raw";
    std::string from = snapshot.empty() ? "" : " -l snapshot.name=" + snapshot;
    if (ExitStatus("rm -f " + Quoted(back) + " && qemu-img convert -f qcow2" + from + " -O raw " + Quoted(qcow2) + " " +
                   Quoted(back)) != 0)
      return "unreadable";
    return Mattrib(back, "::/WORK/A.TXT");
  }
  TempDir dir;
  std::string raw = dir / "disk.raw";
};

// qcow2's own ways of keeping a disk: the edit lands where qemu puts it, and whatever the
// container keeps besides stays as it was.
TEST_F(Qcow2Test, CompressedOverlaidAndSnapshotted) {
  struct Case {
    const char* Name;
    std::function<std::string()> Make;  // the qcow2 the run changes
    std::function<void(const std::string&)> Check;
  };
  Case cases[] = {
      {"compressed", [&] { return Qcow2("packed.qcow2", "-c"); },
       [&](const std::string& qcow2) {
         EXPECT_NE(Shell("qemu-img info " + Quoted(qcow2)).find("file format: qcow2"), std::string::npos);
       }},
      {"an overlay on a backing file",
       [&] {
         Qcow2("base.qcow2");
         // A backing file named relative to the overlay, as qemu-img writes it by default.
         Must("cd " + Quoted(dir.Path()) + " && qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 over.qcow2");
         WriteFile(dir / "base.before", ReadBinary(dir / "base.qcow2"));
         return dir / "over.qcow2";
       },
       [&](const std::string&) {
         EXPECT_TRUE(ReadBinary(dir / "base.qcow2") == ReadBinary(dir / "base.before")) << "the backing file changed";
         EXPECT_EQ(AttributesOfA(dir / "base.qcow2"), "A");
       }},
      {"an internal snapshot",
       [&] {
         std::string qcow2 = Qcow2("snap.qcow2");
         Must("qemu-img snapshot -c before " + Quoted(qcow2));
         return qcow2;
       },
       [&](const std::string& qcow2) {
         EXPECT_EQ(AttributesOfA(qcow2, "before"), "A");
         std::string back = dir / "snapshot.raw";
         Must("qemu-img convert -f qcow2 -l snapshot.name=before -O raw " + Quoted(qcow2) + " " + Quoted(back));
         EXPECT_TRUE(ReadBinary(back) == ReadBinary(raw)) << "the snapshot's disk changed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string qcow2 = c.Make();
    EXPECT_EQ(RunOn(qcow2, {"H+", "C:\\WORK\\A.TXT"}).Err, Banner + "A.TXT  Archive\r\n1 files read\r\n");
    EXPECT_EQ(AttributesOfA(qcow2), "AH");
    EXPECT_EQ(ExitStatus("qemu-img check " + Quoted(qcow2)), 0);
    c.Check(qcow2);
  }
}

// A process that holds an image the way qemu does, until it goes: its standard input is a
// pipe, whose end closes it (qemu-io), and SIGTERM ends it (qemu-nbd).
class Holder {
 public:
  explicit Holder(std::vector<std::string> words) {
    int input[2];
    if (pipe(input) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close(input[1]);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    input_ = input[1];
  }
  // Whether the process has the file open within a few seconds: qemu takes its lock as it
  // opens the image.
  bool Opens(const std::string& path) const {
    struct stat file {};
    if (pid_ <= 0 || stat(path.c_str(), &file) != 0) return false;
    std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (int i = 0; i < 500; ++i) {
      if (DIR* dir = opendir(fds.c_str())) {
        bool open = false;
        while (const dirent* entry = readdir(dir)) {
          struct stat st {};
          if (stat((fds + "/" + entry->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            open = open || (st.st_dev == file.st_dev && st.st_ino == file.st_ino);
        }
        closedir(dir);
        if (open) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Holder() {
    if (input_ >= 0) close(input_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Whether qemu's image lock refuses a writer of the qcow2.
bool Held(const std::string& qcow2) { return ExitStatus("qemu-io -f qcow2 -c quit " + Quoted(qcow2)) != 0; }

// Disks that are not served: held by a qemu lock, damaged, or without qemu-nbd. The run shows
// no entry, and the file stays byte for byte as it was, with no qemu-nbd left behind.
TEST_F(Qcow2Test, RefusedDisksAreNotReadyAndKept) {
  struct Case {
    const char* Name;
    std::function<std::string()> Make;  // the disk file
    std::function<std::unique_ptr<Holder>(const std::string&)> Hold;
    std::map<std::string, std::string> Env;
    std::size_t Servers = 0;  // qemu-nbd processes that name the file during the run: the holder
  };
  auto none = [](const std::string&) { return std::unique_ptr<Holder>(); };
  auto patched = [&](const char* name, std::function<void(std::string&)> patch, const char* format = "qcow2") {
    return [this, name, patch, format] {
      std::string path = dir / name;
      Must("qemu-img convert -f raw -O " + std::string(format) + " " + Quoted(raw) + " " + Quoted(path));
      std::string bytes = ReadBinary(path);
      patch(bytes);
      WriteFile(path, bytes);
      return path;
    };
  };
  Case cases[] = {
      {"held by a running qemu-nbd", [&] { return Qcow2("nbd.qcow2"); },
       [&](const std::string& path) {
         auto holder = std::make_unique<Holder>(
             std::vector<std::string>{"qemu-nbd", "-f", "qcow2", "-k", dir / "held.sock", path});
         EXPECT_TRUE(holder->Opens(path) && Held(path));
         return holder;
       },
       {},
       1},
      {"held by a running qemu-io", [&] { return Qcow2("io.qcow2"); },
       [&](const std::string& path) {
         auto holder = std::make_unique<Holder>(std::vector<std::string>{"qemu-io", "-f", "qcow2", path});
         EXPECT_TRUE(holder->Opens(path) && Held(path));
         return holder;
       },
       {}},
      // 99 bits of cluster size, which qemu refuses.
      {"a damaged qcow2 header", patched("damaged.qcow2", [](std::string& b) { b[23] = 99; }), none, {}},
      {"a truncated qcow2", patched("short.qcow2", [](std::string& b) { b.resize(b.size() / 2); }), none, {}},
      {"a VHD whose footer checksum fails",
       patched("bad.vhd", [](std::string& b) { b[b.size() - 512 + 40] ^= 1; }, "vpc"), none, {}},
      {"no qemu-nbd installed", [&] { return Qcow2("plain.qcow2"); }, none, {{"PATH", dir / "nowhere"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = c.Make();
    std::string before = ReadBinary(path);
    {
      std::unique_ptr<Holder> holder = c.Hold(path);
      EXPECT_EQ(RunOn(path, {"H+", "C:\\WORK\\*.*"}, c.Env).Err, NotReady);
      EXPECT_EQ(ServersOf(path).size(), c.Servers);
    }
    EXPECT_TRUE(ReadBinary(path) == before) << "the file changed";
  }
  // Once the hold ends, the same file is a drive again.
  std::string path = dir / "nbd.qcow2";
  EXPECT_EQ(RunOn(path, {"C:\\WORK\\A.TXT"}).Err, Banner + "A.TXT  Archive\r\n1 files read\r\n");
}

// A container without write bits is served read-only: listed, never written.
TEST_F(Qcow2Test, WriteProtectedContainerIsListedAndKept) {
  std::string qcow2 = Qcow2("locked.qcow2");
  ASSERT_EQ(chmod(qcow2.c_str(), 0444), 0);
  ASSERT_EQ(chmod(raw.c_str(), 0444), 0);
  std::string before = ReadBinary(qcow2);
  RunResult run = RunOn(qcow2, {"H+", "12/25/90", "C:\\WORK\\*.*"});
  EXPECT_NE(run.Err.find("A.TXT  Archive\r\n"), std::string::npos) << run.Err;
  // The same answer as the raw disk gives.
  EXPECT_EQ(run.Err, RunOn(raw, {"H+", "12/25/90", "C:\\WORK\\*.*"}).Err);
  EXPECT_TRUE(ReadBinary(qcow2) == before) << "the file changed";
  EXPECT_TRUE(ServersOf(qcow2).empty());
}

// A /proc that is no procfs (a tmpfs in a mount and process namespace, each process's fd/N
// there a link to the disk file) cannot vouch that the qemu-nbd the run started holds the
// file it was handed: the disk is not ready, the file stays as it was, and no server is left.
TEST_F(Qcow2Test, AFakeProcCannotVouchForTheServer) {
  if (geteuid() != 0) SKIP_OR_FAIL("mounting a /proc of its own needs root");
  REQUIRE_TOOLS("unshare", "python3");
  std::string qcow2 = Qcow2("disk.qcow2");
  std::string before = ReadBinary(qcow2);
  // One process makes every link, so that the run's pids stay among those it covers.
  std::string fake = dir / "fake_proc.py";
  WriteFile(fake, "import os, sys\n"
                  "for p in range(1, 200):\n"
                  "    os.makedirs(f'/proc/{p}/fd')\n"
                  "    for f in range(32):\n"
                  "        os.symlink(sys.argv[1], f'/proc/{p}/fd/{f}')\n");
  // A sanitizer build's run-time reads its options through /proc/self/environ and its own name
  // through /proc/self/exe, and warns about the rest of the /proc it finds: its reports go to
  // a file of their own, not the display.
  const std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:log_path=" + (dir / "sanitizer");
  int status = 0;
  std::string out = Shell("unshare -m -p -f --propagation private sh -c 'mount -t tmpfs fake /proc && "
                          "python3 \"" + fake + "\" \"" + qcow2 + "\" && "
                          "mkdir -p /proc/self && ln -s \"" + QuilloPath() + "\" /proc/self/exe && "
                          "printf \"" + sanitizer + "\\000\" >/proc/self/environ && " +
                          sanitizer + " QUILLO_DRIVE_C=\"" + qcow2 +
                          "\" setsid -w \"" + QuilloPath() + "\" H+ \"C:\\WORK\\A.TXT\" 2>&1'", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_EQ(out, NotReady);
  EXPECT_TRUE(ReadBinary(qcow2) == before) << "the file changed";
  EXPECT_TRUE(ServersOf(qcow2).empty());
}

// A write that qemu cannot make (a compressed cluster needs a new one, on a file system with
// no room left) is a write fault: the container stays byte for byte as it was and clean, and
// once there is room the same run changes the entry.
TEST_F(Qcow2Test, AWriteQemuCannotMakeLeavesTheContainerAsItWas) {
  std::string full = dir / "full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  if (ExitStatus("mount -t tmpfs -o size=1m quillo-full " + Quoted(full)) != 0) SKIP_OR_FAIL("cannot mount a tmpfs");
  struct Unmount {
    std::string Path;
    ~Unmount() { ExitStatus("umount " + Quoted(Path)); }
  } unmount{full};
  std::string qcow2 = full + "/packed.qcow2", filler = full + "/filler";
  Must("qemu-img convert -f raw -O qcow2 -c " + Quoted(raw) + " " + Quoted(qcow2));
  ExitStatus("dd if=/dev/zero of=" + Quoted(filler) + " bs=4k");
  std::string before = ReadBinary(qcow2);
  EXPECT_EQ(RunOn(qcow2, {"H+", "C:\\WORK\\A.TXT"}).Err, Banner + "A.TXT  Archive\r\n1 files read\r\n");
  EXPECT_TRUE(ReadBinary(qcow2) == before) << "the file changed";
  EXPECT_EQ(ExitStatus("qemu-img check " + Quoted(qcow2)), 0);
  EXPECT_EQ(AttributesOfA(qcow2), "A");
  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_EQ(RunOn(qcow2, {"H+", "C:\\WORK\\A.TXT"}).Err, Banner + "A.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(AttributesOfA(qcow2), "AH");
  EXPECT_EQ(ExitStatus("qemu-img check " + Quoted(qcow2)), 0);
}

// The signature check, on the heads and tails of files that qemu-img made: each format is
// known by its own bytes, a raw disk is raw, and a VHD footer that fails its checksum is
// damaged.
TEST_F(Qcow2Test, FormatsAreKnownByTheirSignatures) {
  auto recognise = [](const std::string& bytes) {
    std::size_t head = std::min<std::size_t>(bytes.size(), 512), tail = std::min<std::size_t>(bytes.size(), 512);
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return RecogniseContainer(std::span(data, head), std::span(data + bytes.size() - tail, tail));
  };
  EXPECT_EQ(recognise(ReadBinary(raw)), Container::Raw);
  struct Case {
    const Format& Of;
    Container Expected;
  } cases[] = {{Formats[0], Container::Qcow2}, {Formats[1], Container::Vhd}, {Formats[2], Container::Vhd},
               {Formats[3], Container::Vhdx},  {Formats[4], Container::Vdi}, {Formats[5], Container::Vmdk},
               {Formats[6], Container::Vmdk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Of.Name);
    std::string path = dir / (std::string(c.Of.Name) + ".vm");
    Must(Convert(c.Of, raw, path));
    std::string bytes = ReadBinary(path);
    EXPECT_EQ(recognise(bytes), c.Expected);
    if (c.Expected != Container::Vhd) continue;
    bytes[bytes.size() - 512 + 64] ^= 0x10;  // the footer's checksum
    EXPECT_EQ(recognise(bytes), Container::Damaged);
  }
  // A VMDK that is only its descriptor, naming its extents in other files.
  EXPECT_EQ(recognise("# Disk DescriptorFile\nversion=1\n"), Container::Vmdk);
}

// A FAT disk whose directory MANY holds 65,533 entries with no attribute set, made raw and
// converted to qcow2.
void MakeManyEntries(const std::string& raw, const std::string& qcow2) {
  Must(std::string(MAKE_FAT_IMAGE) + " " + Quoted(raw) + " 65533 clear");
  Must("qemu-img convert -f raw -O qcow2 " + Quoted(raw) + " " + Quoted(qcow2));
}

// The built program started on A+ A:\MANY\*.* over the qcow2 disk as drive A:, its console
// (standard error, as there is no terminal) the pipe that Console reads; with ownGroup, in a
// session and process group of its own, which a signal can be sent to as a terminal sends it.
// Pid is -1 when it could not be started.
struct ArchiveRun {
  pid_t Pid = -1;
  int Console = -1;
};

ArchiveRun StartArchiveRun(const std::string& qcow2, bool ownGroup) {
  ArchiveRun started;
  int display[2];
  if (pipe(display) != 0) return started;
  std::string program = QuilloPath();
  pid_t run = fork();
  if (run == 0) {
    if (ownGroup) setsid();
    dup2(display[1], 2);
    close(display[0]);
    setenv("QUILLO_DRIVE_A", qcow2.c_str(), 1);
    execl(program.c_str(), program.c_str(), "A+", "A:\\MANY\\*.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(display[1]);
  if (run < 0) {
    close(display[0]);
    return started;
  }
  started.Pid = run;
  started.Console = display[0];
  return started;
}

// Reads from fd onto text until it holds at least until bytes (at most a few thousand more),
// or the writer is gone.
void ReadUntil(int fd, std::string& text, std::size_t until) {
  char buffer[4096];
  while (text.size() < until) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Waits for the child to end; its wait status, or -1 when it cannot be waited for.
int Reap(pid_t child) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == child ? status : -1;
}

// Signals that the run handles and goes on after (SIGCONT, as a job control shell sends it)
// interrupt its waits on qemu-nbd again and again; no read or write fails for that, and every
// one of 65,533 entries is changed.
TEST(VmDiskSignalTest, SignalsThatDoNotEndTheRunFailNoReadOrWrite) {
  REQUIRE_TOOLS("qemu-img", "qemu-nbd");
  TempDir dir;
  std::string raw = dir / "many.raw", qcow2 = dir / "many.qcow2";
  ASSERT_NO_FATAL_FAILURE(MakeManyEntries(raw, qcow2));
  ArchiveRun run = StartArchiveRun(qcow2, false);
  ASSERT_GT(run.Pid, 0);
  std::atomic<bool> running = true;
  std::thread storm([&] {
    while (running) {
      kill(run.Pid, SIGCONT);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::string shown;
  ReadUntil(run.Console, shown, std::string::npos);
  int status = Reap(run.Pid);
  running = false;
  storm.join();
  close(run.Console);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(shown.ends_with("65535 files read\r\n")) << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 200));
  std::string back = dir / "back.raw";
  Must("qemu-img convert -O raw " + Quoted(qcow2) + " " + Quoted(back));
  std::string original = ReadBinary(raw), after = ReadBinary(back);
  std::size_t set = 0;
  for (std::size_t at : Differences(original, after)) set += at % 32 == 11 && after[at] == 0x20;
  EXPECT_EQ(set, 65533u);
}

// A run over 65,533 entries that a signal ends midway, sent to the run's process group as a
// terminal or a shell's kill of a job sends it: no qemu-nbd is left (after SIGKILL, once the
// kernel has closed the run's connection), qemu-img check is clean, the volume is clean, and
// every entry is either as it was or with its archive bit set, and no other byte of the disk
// changed (which says more than fsck.fat -n, and takes it ten seconds less on this directory).
class VmDiskSignalTest : public testing::TestWithParam<int> {};

TEST_P(VmDiskSignalTest, ARunEndedBySignalLeavesNoServerAndNoTornEntry) {
  REQUIRE_TOOLS("qemu-img", "qemu-nbd");
  const int signal = GetParam();
  TempDir dir;
  std::string raw = dir / "many.raw";
  std::string qcow2 = dir / "many.qcow2";
  ASSERT_NO_FATAL_FAILURE(MakeManyEntries(raw, qcow2));
  std::string original = ReadBinary(raw);
  {
    ArchiveRun run = StartArchiveRun(qcow2, true);
    ASSERT_GT(run.Pid, 0);
    // Once this much is read and no more, the run waits on the full pipe, midway.
    std::string shown;
    ReadUntil(run.Console, shown, 400000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ServersOf(qcow2).size(), 1u);
    EXPECT_EQ(kill(-run.Pid, signal), 0);
    ReadUntil(run.Console, shown, std::string::npos);
    close(run.Console);
    // The disk is looked at only once the run is gone.
    int status = Reap(run.Pid);
    ASSERT_NE(status, -1) << "the run could not be waited for";
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_TRUE(ServersGone(qcow2, std::chrono::seconds(10)));
    } else {
      EXPECT_TRUE(ServersOf(qcow2).empty());
    }
    EXPECT_EQ(ExitStatus("qemu-img check " + Quoted(qcow2)), 0);
    std::string back = dir / "back.raw";
    Must("rm -f " + Quoted(back) + " && qemu-img convert -O raw " + Quoted(qcow2) + " " + Quoted(back));
    std::string after = ReadBinary(back);
    ASSERT_EQ(after.size(), original.size());
    std::size_t set = 0;
    for (std::size_t at : Differences(original, after)) {
      EXPECT_TRUE(at % 32 == 11 && original[at] == 0 && after[at] == 0x20) << "byte " << at;
      ++set;
    }
    EXPECT_GT(set, 0u);
    EXPECT_LT(set, 65533u);
    // A signal that the run waits out ends it after a whole line, with every entry it reported
    // changed on the disk: qemu-nbd, in a process group of its own, was not ended by the signal
    // before the run's last writes reached it.
    if (signal != SIGKILL) {
      std::size_t reported = 0;
      for (std::size_t at = shown.find("  None\r\n"); at != std::string::npos; at = shown.find("  None\r\n", at + 1))
        ++reported;
      EXPECT_EQ(set, reported);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, VmDiskSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& param) { return std::string(sigabbrev_np(param.param)); });

}  // namespace
