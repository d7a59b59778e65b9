// The host drive against a hostile local user who changes the tree while a run works on it: a
// file removed and made again under the same inode number, a value changed within one second
// of a coarse clock, a fake /proc, a signal in the middle of an edit, a value that shrinks, a
// mount or a link swapped in, a FIFO or a device node in a file's place, a lease, hard links.
// Each race is made deterministic by the hold shim (hold_shim.cpp), which holds the built
// program just before a chosen C library call while the test acts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support.h"

using namespace quillo::test;

namespace {

// A run with the hold shim preloaded, held at the call that hold names (none when empty).
RunOptions Options(std::map<std::string, std::string> env, std::string hold = "") {
  RunOptions options;
  options.Env = std::move(env);
  options.Shim = true;
  options.Hold = std::move(hold);
  return options;
}

// Makes the calling process, nobody, root of a user namespace of its own, as unshare -Ur does:
// nobody's uid and gid are 0 there, and every other id is unmapped.
void EnterUserNamespace() {
  auto put = [](const char* file, const std::string& text) {
    int fd = open(file, O_WRONLY);
    bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!done) _exit(124);
  };
  // A process that dropped root is not dumpable, and its /proc files stay root's.
  if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0) _exit(124);
  put("/proc/self/uid_map", "0 65534 1\n");
  put("/proc/self/setgroups", "deny");
  put("/proc/self/gid_map", "0 65534 1\n");
}

// What a run may change of a file: its mode, value and modification time, and its type.
struct FileState {
  mode_t Mode = 0;
  std::optional<std::string> Value;
  std::int64_t Mtime = 0;
  ino_t Ino = 0;
  static FileState Of(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return {st.st_mode, GetDosAttrib(path), st.st_mtime, st.st_ino};
  }
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& s, std::ostream* out) {
  *out << "mode " << std::oct << s.Mode << std::dec << " value " << s.Value.value_or("-") << " mtime " << s.Mtime
       << " inode " << s.Ino;
}

// What the run showed after its banner line.
std::string Report(const RunResult& run) {
  std::size_t end = run.Err.find("\r\n");
  return end == std::string::npos ? run.Err : run.Err.substr(end + 2);
}

// The kernels a run through /proc is tried on: this one, and one without fchmodat2 and the
// xattr *at calls (the hold shim fails them with ENOSYS), where every change goes through the
// descriptor folder.
struct KernelCase {
  const char* Kernel;
  const char* Absent;  // for RunOptions::Absent
};
const KernelCase Kernels[] = {
    {"with fchmodat2 and the xattr *at calls", ""},
    {"without them", "452,463,464,465,466"},
};

class HostAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) SKIP_OR_FAIL("these tests change owners and mount volumes, which needs root");
    chmod(dir.Path().c_str(), 0777);
    chmod(outside.Path().c_str(), 0777);
  }
  std::map<std::string, std::string> Drive(const std::string& root) const { return {{"QUILLO_DRIVE_Q", root}}; }
  TempDir dir, outside;
};

// An ext4 volume with 128-byte inodes, mounted over a loop device: one-second time stamps, no
// birth times, and on a fresh volume a freed inode number is the next one given out. With
// 256-byte inodes, the same with nanosecond stamps and birth times.
class SmallInodeVolume {
 public:
  explicit SmallInodeVolume(const TempDir& work, int inodeSize = 128)
      : image_(work / "ext4.img"), mountPoint_(work / "mnt") {
    mkdir(mountPoint_.c_str(), 0755);
    if (ExitStatus("truncate -s 16M '" + image_ + "' && mkfs.ext4 -q -I " + std::to_string(inodeSize) + " '" + image_ +
                   "'") != 0)
      return;
    if (ExitStatus("mount -t ext4 -o loop '" + image_ + "' '" + mountPoint_ + "'") != 0) return;
    mounted_ = true;
    mkdir(Root().c_str(), 0777);
    chmod(Root().c_str(), 0777);
  }
  ~SmallInodeVolume() {
    if (mounted_) ExitStatus("umount '" + mountPoint_ + "'");
  }
  bool Mounted() const { return mounted_; }
  std::string Root() const { return mountPoint_ + "/d"; }
  std::string operator/(const std::string& name) const { return Root() + "/" + name; }

 private:
  std::string image_, mountPoint_;
  bool mounted_ = false;
};

// A run with the arguments over Q:*.TXT on the volume, held before it opens the listed a.txt
// while a.txt is removed and make puts a new file in its place under the same inode number:
// the new file is not the one listed, and gets nothing; the run goes on, and the next file
// gets what was asked.
void ExpectANewFileUnderTheListedInodeGetsNothing(const SmallInodeVolume& volume,
                                                  const std::vector<std::string>& arguments,
                                                  const std::function<void(const std::string&)>& make) {
  WriteFile(volume / "a.txt", "old");
  WriteFile(volume / "b.txt");
  ino_t listed = FileState::Of(volume / "a.txt").Ino;
  FileState made, next = FileState::Of(volume / "b.txt");
  RunOptions options = Options({{"QUILLO_DRIVE_Q", volume.Root()}}, "openat:1:a.txt");
  options.WhileHeld = [&](pid_t) {
    ASSERT_EQ(unlink((volume / "a.txt").c_str()), 0);
    make(volume / "a.txt");
    made = FileState::Of(volume / "a.txt");
  };
  std::vector<std::string> withMask = arguments;
  withMask.push_back("Q:*.TXT");
  RunResult run = RunQuillo(withMask, options);
  ASSERT_TRUE(run.Held);
  ASSERT_EQ(made.Ino, listed) << "the volume gave the new file another inode number";
  EXPECT_EQ(FileState::Of(volume / "a.txt"), made);
  EXPECT_EQ(Report(run), "A.TXT  None\r\nB.TXT  Archive\r\n2 files read\r\n");
  EXPECT_NE(FileState::Of(volume / "b.txt"), next);
  ASSERT_EQ(std::system(("rm -f '" + volume / "a.txt" + "' '" + volume / "b.txt" + "'").c_str()), 0);
}

#define REQUIRE_VOLUME(volume)                                                  \
  do {                                                                          \
    REQUIRE_TOOLS("mkfs.ext4", "mount", "umount", "truncate");                  \
    if (!(volume).Mounted()) SKIP_OR_FAIL("this machine cannot mount a loop device"); \
  } while (false)

// The listed a.txt removed and a new file made under its inode number before the run opens
// it: the new file is not the one listed, and gets nothing.
TEST_F(HostAttackTest, ANewFileUnderTheListedInodeNumberGetsNothing) {
  SmallInodeVolume volume(dir);
  REQUIRE_VOLUME(volume);
  struct Case {
    const char* Made;
    std::function<void(const std::string&)> Make;
  } cases[] = {
      {"a file", [](const std::string& path) { WriteFile(path, "new"); }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
  };
  // The mode in one run, the value and the stamp in another (read-only keeps the stamp).
  const std::vector<std::string> runs[] = {{"R+"}, {"H+", "12/25/90"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& arguments : runs) {
      SCOPED_TRACE(std::string(c.Made) + ", " + arguments[0]);
      ExpectANewFileUnderTheListedInodeGetsNothing(volume, arguments, c.Make);
    }
  }
}

// On a volume with one-second time stamps, the owner makes the file read-only through its
// value between the query and the open: the open sees it, and the stamp is not written.
TEST_F(HostAttackTest, AValueChangedWithinTheSecondIsSeen) {
  SmallInodeVolume volume(dir);
  REQUIRE_VOLUME(volume);
  bool sameSecond = false;
  for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
    // Start early in a second, so that the change comes within the second of the file's making.
    timespec now {};
    do {
      clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_nsec > 300000000) usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000));
      clock_gettime(CLOCK_REALTIME, &now);
    } while (now.tv_nsec > 300000000);
    unlink((volume / "a.txt").c_str());
    WriteFile(volume / "a.txt");
    SetTimes(volume / "a.txt", LocalTime(2001, 1, 1, 0, 0, 0), LocalTime(2001, 1, 1, 0, 0, 0));
    struct stat before {};
    stat((volume / "a.txt").c_str(), &before);
    struct stat changed {};
    RunOptions options = Options(Drive(volume.Root()), "fstatat:1:a.txt");
    options.WhileHeld = [&](pid_t) {
      SetDosAttrib(volume / "a.txt", "0x21");
      stat((volume / "a.txt").c_str(), &changed);
    };
    RunResult run = RunQuillo({"12/25/90", "Q:*.TXT"}, options);
    ASSERT_TRUE(run.Held);
    sameSecond = changed.st_ctime == before.st_ctime;
    if (!sameSecond) continue;
    EXPECT_EQ(MtimeOf(volume / "a.txt"), LocalTime(2001, 1, 1, 0, 0, 0));
    EXPECT_EQ(Report(run), "A.TXT  Archive\r\n1 files read\r\n");
  }
  ASSERT_TRUE(sameSecond) << "no change came within the second of the file's last change";
}

// A /proc that is no procfs (a tmpfs in a mount namespace, whose self/fd/N all lead to a
// file outside the drive): a file its owner cannot read is changed through its own handle or
// not at all, also where the kernel lacks the calls that act on a handle.
TEST_F(HostAttackTest, AFakeProcLeadsNowhere) {
  WriteFile(outside / "victim");
  ASSERT_EQ(chown((outside / "victim").c_str(), 65534, 65534), 0);
  chmod((outside / "victim").c_str(), 0644);
  std::string victim = outside / "victim";
  for (const KernelCase& c : Kernels) {
    SCOPED_TRACE(c.Kernel);
    WriteFile(dir / "a.txt");
    ASSERT_EQ(chown((dir / "a.txt").c_str(), 65534, 65534), 0);
    chmod((dir / "a.txt").c_str(), 0200);
    FileState kept = FileState::Of(victim);
    RunOptions options = Options(Drive(dir.Path()));
    options.Absent = c.Absent;
    options.AsNobody = true;
    options.InChild = [victim] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("fake", "/proc", "tmpfs", 0, "mode=0755") != 0)
        _exit(122);
      mkdir("/proc/self", 0755);
      mkdir("/proc/self/fd", 0755);
      for (int fd = 0; fd < 64; ++fd)
        if (symlink(victim.c_str(), ("/proc/self/fd/" + std::to_string(fd)).c_str()) != 0) _exit(123);
    };
    RunResult run = RunQuillo({"R+", "H+", "12/25/90", "Q:A.TXT"}, options);
    ASSERT_LT(run.Status, 120) << run.Err;
    EXPECT_EQ(FileState::Of(victim), kept);
    unlink((dir / "a.txt").c_str());
  }
}

// An owner outside the file's group, whose every change of mode drops the setgid bit: a
// change that needs one gets nothing; one who is in the group keeps every bit.
TEST_F(HostAttackTest, EveryModeBitThatReadOnlyDoesNotOwnStays) {
  struct Case {
    gid_t Group;
    mode_t Mode;
    const char* Switch;
    mode_t After;
    std::optional<std::string> Value;
    bool UserNamespace = false;  // as root of a namespace of its own (unshare -Ur)
  } cases[] = {
      {0, 02555, "H+", 02555, std::nullopt},      // the value needs owner write lent
      {0, 02755, "R+", 02755, std::nullopt},      // a-w
      {0, 02555, "R-", 02555, std::nullopt},      // u+w
      {65534, 02555, "H+", 02555, "0x23"},        // in the group: lent and taken back
      {65534, 02755, "R+", 02555, "0x21"},
      {0, 04555, "H+", 04555, "0x23"},            // setuid stays through any chmod of the owner
      {0, 0555, "H+", 0555, "0x23"},
      // CAP_FSETID in the namespace does not cover a file whose group it leaves unmapped.
      {0, 02664, "R+", 02664, std::nullopt, true},
      {0, 02444, "H+", 02444, std::nullopt, true},
      // Where the namespace maps the group, it does.
      {65534, 02664, "R+", 02444, "0x21", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Switch) + " on " + std::to_string(c.Mode) + " in group " + std::to_string(c.Group) +
                 (c.UserNamespace ? " in a user namespace" : ""));
    WriteFile(dir / "a.txt");
    ASSERT_EQ(chown((dir / "a.txt").c_str(), 65534, c.Group), 0);
    ASSERT_EQ(chmod((dir / "a.txt").c_str(), c.Mode), 0);
    RunOptions options = Options(Drive(dir.Path()));
    options.AsNobody = true;
    if (c.UserNamespace) options.AfterDrop = EnterUserNamespace;
    RunResult run = RunQuillo({c.Switch, "Q:A.TXT"}, options);
    // A change the file did not get is the run's status 1.
    EXPECT_EQ(run.Status, c.Value || c.After != c.Mode ? 0 : 1) << run.Err;
    EXPECT_EQ(ModeOf(dir / "a.txt"), c.After);
    EXPECT_EQ(GetDosAttrib(dir / "a.txt"), c.Value);
    unlink((dir / "a.txt").c_str());
  }
}

// A signal that ends the run, sent while the owner write lent for a value is out: the edit
// is whole when the run ends, and the run ends after that entry. Ctrl-C, as ever, ends it at
// the next output. SIGPROF and the real-time signals have no handler of the console's: they
// too wait for the edit.
TEST_F(HostAttackTest, ASignalWaitsForTheEditToBeWhole) {
  struct Case {
    int Signal;
    int Status;
  } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}, {SIGUSR1, 128 + SIGUSR1}, {SIGINT, 255},
               {SIGPROF, 128 + SIGPROF}, {SIGRTMIN + 2, 128 + SIGRTMIN + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.Signal));
    for (const char* name : {"a.txt", "b.txt"}) {
      WriteFile(dir / name);
      ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod((dir / name).c_str(), 0444), 0);
    }
    RunOptions options = Options(Drive(dir.Path()), "fsetxattr,setxattr,setxattrat:2");
    options.AsNobody = true;
    options.WhileHeld = [&](pid_t program) {
      EXPECT_EQ(ModeOf(dir / "a.txt"), 0644u);  // lent
      kill(program, c.Signal);
    };
    RunResult run = RunQuillo({"H+", "Q:*.TXT"}, options);
    ASSERT_TRUE(run.Held);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(ModeOf(dir / "a.txt"), 0444u);
    EXPECT_EQ(GetDosAttrib(dir / "a.txt"), "0x23");
    EXPECT_EQ(ModeOf(dir / "b.txt"), 0444u);
    EXPECT_EQ(GetDosAttrib(dir / "b.txt"), std::nullopt);
    unlink((dir / "a.txt").c_str());
    unlink((dir / "b.txt").c_str());
  }
}

// A value longer than one read measured, then shrunk before the read of that size: the
// query fails, and nothing is written.
TEST_F(HostAttackTest, AValueThatShrinksFailsTheQuery) {
  WriteFile(dir / "a.txt");
  // A Samba blob of version 3 with hidden and system, long enough to need the measure.
  std::string blob("0x26\0\0\3\0\3\0\0\0\x07\0\0\0\x26\0\0\0", 20);
  blob.resize(300, '\0');
  SetDosAttrib(dir / "a.txt", blob);
  RunOptions options = Options(Drive(dir.Path()), "fgetxattr,getxattr,getxattrat:3");
  options.WhileHeld = [&](pid_t) { SetDosAttrib(dir / "a.txt", "0x26"); };
  RunResult run = RunQuillo({"A-", "Q:*.TXT"}, options);
  ASSERT_TRUE(run.Held);
  EXPECT_EQ(GetDosAttrib(dir / "a.txt"), "0x26");
  EXPECT_EQ(Report(run), "A.TXT  None\r\n1 files read\r\n");
}

// A tmpfs mounted on a directory of the test's, taken off again at the end.
class Mounted {
 public:
  explicit Mounted(const std::string& at) : at_(at) { ok_ = mount("quillo-test", at.c_str(), "tmpfs", 0, "mode=0777") == 0; }
  ~Mounted() {
    if (ok_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return ok_; }
  void Off() {
    if (ok_) umount2(at_.c_str(), MNT_DETACH);
    ok_ = false;
  }

 private:
  std::string at_;
  bool ok_ = false;
};

// A mount swapped in for a listed directory is not the directory; one the listing saw is.
TEST_F(HostAttackTest, OnlyAMountTheListingSawIsTheEntry) {
  struct Case {
    const char* Swap;
    bool MountedBefore;  // when the directory is listed
    bool Remount;        // while the run is held: the mount taken off (when there was one) and another made
    bool Edited;
  } cases[] = {
      {"a plain directory, a mount swapped in", false, true, false},
      {"a mount point, kept", true, false, true},
      {"a mount point, another mount swapped in", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Swap);
    mkdir((dir / "sub").c_str(), 0777);
    WriteFile(dir / "sub/a.txt");
    std::optional<Mounted> first, second;
    if (c.MountedBefore) {
      first.emplace(dir / "sub");
      ASSERT_TRUE(first->Ok());
      WriteFile(dir / "sub/a.txt");
    }
    RunOptions options = Options(Drive(dir.Path()), "openat:1:sub");
    options.WhileHeld = [&](pid_t) {
      if (!c.Remount) return;
      if (first) first->Off();
      second.emplace(dir / "sub");
      ASSERT_TRUE(second->Ok());
      WriteFile(dir / "sub/a.txt");
    };
    RunResult run = RunQuillo({"H+", "Q:\\SUB\\A.TXT"}, options);
    ASSERT_TRUE(run.Held);
    // What is mounted there now: the mount the listing saw, or the one swapped in.
    EXPECT_EQ(GetDosAttrib(dir / "sub/a.txt"), c.Edited ? std::optional<std::string>("0x22") : std::nullopt);
    second.reset();
    first.reset();
    EXPECT_EQ(GetDosAttrib(dir / "sub/a.txt"), std::nullopt);  // the directory underneath
    ASSERT_EQ(std::system(("rm -rf '" + dir / "sub" + "'").c_str()), 0);
  }
}

// A relative link is resolved from its own directory: the directory renamed and a link put
// in its place before the link is read sends nothing elsewhere.
TEST_F(HostAttackTest, ARelativeLinkIsResolvedFromItsOwnDirectory) {
  struct Case {
    const char* Target;  // of p/l.lnk
    const char* Swap;
    std::string Reached;  // the file the link's edit reaches, "" for none
  } cases[] = {
      {"x.txt", "p renamed, a link to other in its place", "p2/x.txt"},
      {"../other/y.txt", "p renamed, a link to other in its place", "other/y.txt"},
      {"../y.txt", "p moved out of the drive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Target) + ", " + c.Swap);
    for (const char* sub : {"p", "other"}) mkdir((dir / sub).c_str(), 0777);
    for (const char* file : {"p/x.txt", "other/x.txt", "other/y.txt", "y.txt"}) WriteFile(dir / file);
    WriteFile(outside / "y.txt");
    ASSERT_EQ(symlink(c.Target, (dir / "p/l.lnk").c_str()), 0);
    RunOptions options = Options(Drive(dir.Path()), "readlinkat:1:l.lnk");
    options.WhileHeld = [&](pid_t) {
      if (std::string(c.Swap).find("out") != std::string::npos) {
        ASSERT_EQ(rename((dir / "p").c_str(), (outside / "p").c_str()), 0);
      } else {
        ASSERT_EQ(rename((dir / "p").c_str(), (dir / "p2").c_str()), 0);
        ASSERT_EQ(symlink("other", (dir / "p").c_str()), 0);
      }
    };
    RunResult run = RunQuillo({"R+", "Q:\\P\\L.LNK"}, options);
    ASSERT_TRUE(run.Held);
    for (const std::string& file :
         {dir / "p2/x.txt", dir / "other/x.txt", dir / "other/y.txt", dir / "y.txt", outside / "y.txt", outside / "p/x.txt"}) {
      if (access(file.c_str(), F_OK) != 0) continue;  // p2 is made only by one swap
      bool reached = !c.Reached.empty() && file == dir / c.Reached;
      EXPECT_EQ(ModeOf(file), reached ? 0444u : 0644u) << file;
    }
    ASSERT_EQ(std::system(("rm -rf '" + dir / "p" + "' '" + dir / "p2" + "' '" + dir / "other" + "' '" + dir / "y.txt" +
                           "' '" + outside / "p" + "' '" + outside / "y.txt" + "'").c_str()), 0);
  }
}

// Opens without side effects: a FIFO or a device node swapped in for a listed file is never
// opened for reading, and a file with a lease is reached without breaking it.
TEST_F(HostAttackTest, SwappedInNodesAreNeverOpened) {
  struct Case {
    const char* Node;
    mode_t Type;
  } cases[] = {{"a FIFO", S_IFIFO}, {"a device node", S_IFCHR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Node);
    WriteFile(dir / "a.txt");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    RunOptions options = Options(Drive(dir.Path()), "openat:1:a.txt");
    options.WhileHeld = [&](pid_t) {
      ASSERT_EQ(unlink((dir / "a.txt").c_str()), 0);
      ASSERT_EQ(mknod((dir / "a.txt").c_str(), c.Type | 0666, c.Type == S_IFCHR ? makedev(1, 3) : 0), 0);
      ASSERT_GE(inotify_add_watch(watch, (dir / "a.txt").c_str(), IN_OPEN), 0);
    };
    RunResult run = RunQuillo({"H+", "Q:*.TXT"}, options);
    ASSERT_TRUE(run.Held);
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the node was opened";
    EXPECT_EQ(Report(run), "A.TXT  None\r\n1 files read\r\n");
    close(watch);
    unlink((dir / "a.txt").c_str());
  }
}

TEST_F(HostAttackTest, ALeaseIsNotBroken) {
  WriteFile(dir / "a.txt");
  int fd = open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sigset_t io, before;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  sigprocmask(SIG_BLOCK, &io, &before);
  ASSERT_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
  // A read lease breaks when someone opens the file for writing; a write lease, which no other
  // open may exist beside, when anyone opens it at all: the second is the stronger check.
  ASSERT_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);
  close(fd);
  fd = open((dir / "a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), 0);
  RunResult run = RunQuillo({"H+", "12/25/90", "Q:A.TXT"}, Options(Drive(dir.Path())));
  sigset_t pending;
  sigpending(&pending);
  bool broken = sigismember(&pending, SIGIO);
  EXPECT_EQ(fcntl(fd, F_GETLEASE), F_WRLCK);
  fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  siginfo_t info;
  timespec none{0, 0};
  while (sigtimedwait(&io, &info, &none) > 0) {
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  EXPECT_FALSE(broken) << "the lease holder was told to give the file up";
  EXPECT_EQ(Report(run), "A.TXT  Archive\r\n1 files read\r\n");
  EXPECT_EQ(GetDosAttrib(dir / "a.txt"), "0x22");
}

}  // namespace

namespace {

// A file with a second link outside the drive: changed as chmod -R changes it while the
// kernel keeps users from linking files they cannot write; where it does not (here a mount
// namespace whose fs.protected_hardlinks reads 0), one that the run's user does not own gets
// nothing, as systemd-tmpfiles refuses it.
TEST_F(HostAttackTest, AHardLinkedFileIsChangedOnlyWhereLinksAreProtected) {
  struct Case {
    bool Protected;
    uid_t Owner;
    bool Changed;
  } cases[] = {{true, 65534, true}, {false, 65534, false}, {false, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Protected ? "protected" : "unprotected") + ", owner " + std::to_string(c.Owner));
    WriteFile(outside / "shadow");
    ASSERT_EQ(chown((outside / "shadow").c_str(), c.Owner, c.Owner), 0);
    ASSERT_EQ(link((outside / "shadow").c_str(), (dir / "a.txt").c_str()), 0);
    WriteFile(outside / "zero", "0\n");
    RunOptions options = Options(Drive(dir.Path()));
    std::string zero = outside / "zero";
    if (!c.Protected)
      options.InChild = [zero] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(zero.c_str(), "/proc/sys/fs/protected_hardlinks", nullptr, MS_BIND, nullptr) != 0)
          _exit(122);
      };
    RunResult run = RunQuillo({"R+", "H+", "Q:A.TXT"}, options);
    ASSERT_EQ(run.Status, c.Changed ? 0 : 1);
    EXPECT_EQ(ModeOf(outside / "shadow"), c.Changed ? 0444u : 0644u);
    EXPECT_EQ(GetDosAttrib(outside / "shadow"), c.Changed ? std::optional<std::string>("0x23") : std::nullopt);
    unlink((dir / "a.txt").c_str());
    unlink((outside / "shadow").c_str());
  }
}

}  // namespace

namespace {

// A run that only lists asks about its entries by their names (a stat, the value and the
// mark, relative to the directory's handle). The listed b.txt removed and a new file made
// under its inode number, with a value, while the run is about to read b.txt's value by its
// name: the mark taken after the value shows it is not the file listed, and its value is not
// shown.
TEST_F(HostAttackTest, AListingByNameDoesNotShowANewFileUnderTheListedInodeNumber) {
  SmallInodeVolume volume(dir);
  REQUIRE_VOLUME(volume);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(volume / name);
  ino_t listed = FileState::Of(volume / "b.txt").Ino;
  FileState made;
  RunOptions options = Options(Drive(volume.Root()), "getxattrat:1:b.txt");
  options.WhileHeld = [&](pid_t) {
    ASSERT_EQ(unlink((volume / "b.txt").c_str()), 0);
    WriteFile(volume / "b.txt", "new");
    SetDosAttrib(volume / "b.txt", "0x22");
    made = FileState::Of(volume / "b.txt");
  };
  RunResult run = RunQuillo({"Q:*.TXT"}, options);
  ASSERT_TRUE(run.Held) << "the listing did not read b.txt's value by its name";
  ASSERT_EQ(made.Ino, listed) << "the volume gave the new file another inode number";
  EXPECT_EQ(Report(run), "A.TXT  Archive\r\nB.TXT  None\r\nC.TXT  Archive\r\n3 files read\r\n");
  EXPECT_EQ(FileState::Of(volume / "b.txt"), made);
}

// The listing by names shows what the listing through handles shows, where the kernel has no
// getxattrat and every entry is reached through a handle: values, modes, dot names, a
// directory, a FIFO, links inside and outside the drive.
TEST_F(HostAttackTest, AListingByNameShowsWhatHandlesShow) {
  WriteFile(dir / "plain.txt");
  WriteFile(dir / "hidden.txt");
  SetDosAttrib(dir / "hidden.txt", "0x22");
  WriteFile(dir / "ro.txt");
  chmod((dir / "ro.txt").c_str(), 0444);
  WriteFile(dir / ".dot");
  WriteFile(dir / "sys.txt");
  SetDosAttrib(dir / "sys.txt", std::string("0x24\0\0\3\0\3\0\0\0\x05\0\0\0\x24\0\0\0", 20));
  mkdir((dir / "sub").c_str(), 0755);
  SetDosAttrib(dir / "sub", "0x12");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("plain.txt", (dir / "link.txt").c_str()), 0);
  WriteFile(outside / "far");
  ASSERT_EQ(symlink((outside / "far").c_str(), (dir / "far.txt").c_str()), 0);
  WriteFile(dir / "long file name.text");
  RunResult byName = RunQuillo({"Q:*.*"}, Options(Drive(dir.Path())));
  RunOptions handles = Options(Drive(dir.Path()));
  handles.Absent = "464";  // getxattrat
  RunResult byHandle = RunQuillo({"Q:*.*"}, handles);
  EXPECT_EQ(byName.Status, 0);
  EXPECT_EQ(Report(byName), Report(byHandle));
  EXPECT_EQ(Report(byName),
            "DOT~1  Hidden  Archive\r\nFIFO  Archive\r\nHIDDEN.TXT  Hidden  Archive\r\nLINK.TXT  Archive\r\n"
            "LONGFI~1.TEX  Archive\r\nPLAIN.TXT  Archive\r\nRO.TXT  Read-Only  Archive\r\nSUB  Hidden\r\n"
            "SYS.TXT  System  Archive\r\n9 files read\r\n");
}

// A writer of the directory swaps b.txt with c (hidden and system) while the query of b.txt
// reads its value, and back before the query looks at the name again: both ends of the query
// see b.txt, the middle saw c. A run that changes entries reads each value through the handle
// it then writes by, so b.txt gets read-only on its own bits, and c only its own edit.
TEST_F(HostAttackTest, AValueReadWhileTheNameWasSwappedIsNeverWritten) {
  mkdir((dir / "a").c_str(), 0755);  // a directory first: R+ asks nothing more of it
  WriteFile(dir / "b.txt");
  WriteFile(dir / "c");
  SetDosAttrib(dir / "c", "0x26");
  auto exchange = [&](pid_t) {
    ASSERT_EQ(renameat2(AT_FDCWD, (dir / "b.txt").c_str(), AT_FDCWD, (dir / "c").c_str(), RENAME_EXCHANGE), 0);
  };
  RunOptions options = Options(Drive(dir.Path()), "getxattrat:1:b.txt;name_to_handle_at:1:b.txt");
  options.WhileHeld = exchange;
  options.ThenHeld = {exchange};
  RunResult run = RunQuillo({"R+", "Q:*.*"}, options);
  EXPECT_EQ(run.Status, 0);
  EXPECT_NE(run.Holds, 1u) << "swapped once and not back";
  EXPECT_EQ(GetDosAttrib(dir / "b.txt"), "0x21");
  EXPECT_EQ(ModeOf(dir / "b.txt") & 0222, 0u);
  EXPECT_EQ(GetDosAttrib(dir / "c"), "0x27");
  EXPECT_EQ(Report(run), "A\r\nB.TXT  Archive\r\nC  Hidden  System  Archive\r\n3 files read\r\n");
}

// A process that holds a file outside the drive on descriptors 3 to 20, and a /proc made in a
// mount namespace whose self/fd is that process's descriptor folder: a real procfs, but not
// this process's own. The outside file gets nothing, also where the kernel lacks the calls
// that act on a handle and every change goes through the folder.
TEST_F(HostAttackTest, AnotherProcessesDescriptorFolderIsNotOurs) {
  WriteFile(outside / "victim");
  chmod((outside / "victim").c_str(), 0644);
  std::string victim = outside / "victim", stage = outside / "stage";
  mkdir(stage.c_str(), 0755);
  for (const KernelCase& c : Kernels) {
    SCOPED_TRACE(c.Kernel);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
      int fd = open(victim.c_str(), O_RDONLY);
      for (int n = 3; n <= 20; ++n)
        if (n != ready[1] && n != fd) dup2(fd, n);
      if (fd > 20) close(fd);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char mark;
    close(ready[1]);
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);
    WriteFile(dir / "a.txt");
    FileState kept = FileState::Of(victim), listed = FileState::Of(dir / "a.txt");
    RunOptions options = Options(Drive(dir.Path()));
    options.Absent = c.Absent;
    options.InChild = [holder, stage] {
      std::string theirs = "/proc/" + std::to_string(holder) + "/fd";
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("fake", stage.c_str(), "tmpfs", 0, "mode=0755") != 0)
        _exit(122);
      mkdir((stage + "/self").c_str(), 0755);
      mkdir((stage + "/self/fd").c_str(), 0755);
      if (mount(theirs.c_str(), (stage + "/self/fd").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(stage.c_str(), "/proc", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        _exit(123);
    };
    RunResult run = RunQuillo({"R+", "H+", "12/25/90", "Q:A.TXT"}, options);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_LT(run.Status, 120) << run.Err;
    EXPECT_EQ(FileState::Of(victim), kept);
    // Without its own folder the run cannot read a value: the query fails, nothing changes.
    EXPECT_EQ(FileState::Of(dir / "a.txt"), listed);
    unlink((dir / "a.txt").c_str());
  }
}

// On a kernel without the xattr *at calls, /proc replaced in the run's mount namespace after
// the run has checked it, just before a value is read: the value calls go through the folder
// that was checked, and the file outside the drive gets nothing.
TEST_F(HostAttackTest, AProcReplacedDuringTheRunIsNotFollowed) {
  WriteFile(outside / "victim");
  chmod((outside / "victim").c_str(), 0644);
  std::string victim = outside / "victim";
  WriteFile(dir / "a.txt");
  FileState kept = FileState::Of(victim);
  RunOptions options = Options(Drive(dir.Path()), "getxattr:1");
  options.Absent = "452,463,464,465,466";
  options.InChild = [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
  };
  options.WhileHeld = [victim](pid_t program) {
    pid_t helper = fork();
    if (helper == 0) {
      int ns = open(("/proc/" + std::to_string(program) + "/ns/mnt").c_str(), O_RDONLY);
      if (ns < 0 || setns(ns, CLONE_NEWNS) != 0 || mount("fake", "/proc", "tmpfs", 0, "mode=0755") != 0) _exit(1);
      mkdir("/proc/self", 0755);
      mkdir("/proc/self/fd", 0755);
      for (int fd = 0; fd < 64; ++fd)
        if (symlink(victim.c_str(), ("/proc/self/fd/" + std::to_string(fd)).c_str()) != 0) _exit(1);
      _exit(0);
    }
    int status = -1;
    waitpid(helper, &status, 0);
    ASSERT_EQ(status, 0) << "the fake /proc could not be put in place";
  };
  RunResult run = RunQuillo({"R+", "H+", "Q:A.TXT"}, options);
  ASSERT_TRUE(run.Held);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(FileState::Of(victim), kept);
  EXPECT_EQ(GetDosAttrib(dir / "a.txt"), "0x23");
  EXPECT_EQ(ModeOf(dir / "a.txt") & 0222, 0u);
}

// Where change times move at every change (ext4 with large inodes and tmpfs on a kernel with
// multigrain stamps), the value read at the query serves the edit only while the change time
// stands: the owner makes the file read-only through its value between the query and the
// open, and the open sees it, on each file system the drive may keep the read on or drop it.
TEST_F(HostAttackTest, AValueChangedAfterTheQueryIsSeenByTheEdit) {
  TempDir tmpfs;
  bool mounted = mount("quillo", tmpfs.Path().c_str(), "tmpfs", 0, "mode=0777") == 0;
  struct Case {
    const char* Kind;
    std::string Root;
  } cases[] = {{"the work directory", dir.Path()}, {"tmpfs", tmpfs.Path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    if (c.Root == tmpfs.Path() && !mounted) continue;
    std::string file = c.Root + "/a.txt";
    WriteFile(file);
    SetTimes(file, LocalTime(2001, 1, 1, 0, 0, 0), LocalTime(2001, 1, 1, 0, 0, 0));
    RunOptions options = Options(Drive(c.Root), "fstatat:1:a.txt");
    options.WhileHeld = [&](pid_t) { SetDosAttrib(file, "0x21"); };
    RunResult run = RunQuillo({"12/25/90", "Q:*.TXT"}, options);
    ASSERT_TRUE(run.Held);
    EXPECT_EQ(MtimeOf(file), LocalTime(2001, 1, 1, 0, 0, 0));
    EXPECT_EQ(Report(run), "A.TXT  Archive\r\n1 files read\r\n");
    unlink(file.c_str());
  }
  if (mounted) umount(tmpfs.Path().c_str());
  EXPECT_TRUE(mounted) << "tmpfs could not be mounted";
}

// In a directory large enough that its regular files take no mark at the directory read, a
// file made under a listed file's inode number after the read began is told apart by its birth
// time: it gets nothing, and the run goes on.
TEST_F(HostAttackTest, ANewFileInALargeDirectoryIsToldApartByItsBirth) {
  SmallInodeVolume volume(dir, 256);
  REQUIRE_VOLUME(volume);
  for (int i = 0; i < 4000; ++i) WriteFile(volume / ("f" + std::to_string(10000 + i)));
  struct stat self {};
  ASSERT_EQ(stat(volume.Root().c_str(), &self), 0);
  ASSERT_GE(self.st_size, 64 * 1024) << "the directory is not large";
  const std::vector<std::string> runs[] = {{"R+"}, {"H+", "12/25/90"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments[0]);
    ExpectANewFileUnderTheListedInodeGetsNothing(volume, arguments,
                                                 [](const std::string& path) { WriteFile(path, "new"); });
  }
}

// In the same large directory, a file made just before the read begins, after a change to a
// directory whose times were just asked (the run's own look at it), is stamped from the finer
// clock on a kernel with multigrain times, beyond the coarse clock's next tick: it is still
// the file listed, and gets what was asked. Each try holds the run just before it takes the
// time its read begins.
TEST_F(HostAttackTest, AFileMadeJustBeforeTheReadOfALargeDirectoryIsListed) {
  SmallInodeVolume volume(dir, 256);
  REQUIRE_VOLUME(volume);
  for (int i = 0; i < 4000; ++i) WriteFile(volume / ("f" + std::to_string(10000 + i)));
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    RunOptions options = Options({{"QUILLO_DRIVE_Q", volume.Root()}}, "clock_getres:1");
    options.WhileHeld = [&](pid_t) {
      WriteFile(volume / "c.dat");
      WriteFile(volume / "b.txt");
    };
    RunResult run = RunQuillo({"R+", "Q:B.TXT"}, options);
    ASSERT_TRUE(run.Held);
    EXPECT_EQ(Report(run), "B.TXT  Archive\r\n1 files read\r\n");
    EXPECT_EQ(FileState::Of(volume / "b.txt").Mode & 0222, 0u);
    ASSERT_EQ(std::system(("rm -f '" + volume / "b.txt" + "' '" + volume / "c.dat" + "'").c_str()), 0);
  }
}

}  // namespace
