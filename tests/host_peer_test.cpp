// The host drive on real file systems and against a real peer: an ext2 volume whose directory
// reads give no file types, and a Samba server that keeps DOS attributes in the same
// user.DOSATTRIB values.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support.h"

using namespace quillo::test;

namespace {

// Maps a directory as drive X, runs Quillo on it and compares its error output exactly with the
// banner plus the expected listing, then inspects the files behind the drive directly. Each
// fixture builds its surroundings in SetUp and undoes in TearDown only what really started,
// tracked by a flag or a process id. In the Samba tests the share is the meeting point: smbclient
// sets what Quillo must read, and reads what Quillo has set. Steps within a test build on the
// state left by earlier ones, so their order matters.
const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

// Collects standard output only and drops the exit status. A failed popen also gives empty text,
// so callers have to check that they got something.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// The zone is pinned to UTC here as it is for smbclient in Info, so a time given to one tool reads
// the same in the other.
RunOptions OnDrive(const std::string& root) {
  RunOptions options;
  options.Env["QUILLO_DRIVE_X"] = root;
  options.Env["TZ"] = "UTC0";
  return options;
}

// An ext2 volume made without the filetype feature, mounted over a loop device for the test.
class NoFileTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) SKIP_OR_FAIL("mounting a volume needs root");
    REQUIRE_TOOLS("mkfs.ext2", "mount", "umount", "truncate");
    mkdir(mountPoint.c_str(), 0755);
    // -F makes mkfs accept a regular file instead of a block device.
    ASSERT_EQ(ExitStatus("truncate -s 8M '" + image + "' && mkfs.ext2 -q -F -O ^filetype '" + image + "'"), 0);
    if (ExitStatus("mount -t ext2 -o loop '" + image + "' '" + mountPoint + "'") != 0)
      SKIP_OR_FAIL("this machine cannot mount a loop device");
    // Set only after the mount succeeded: TearDown runs even when SetUp skips or fails.
    mounted = true;
  }
  void TearDown() override {
    // Has to happen here, before the TempDir members are destroyed, because the volume is mounted
    // inside work.
    if (mounted) ExitStatus("umount '" + mountPoint + "'");
  }
  // Must stay ahead of image and mountPoint, whose initializers use work; members are initialized
  // in declaration order.
  TempDir work, outside;
  std::string image = work / "volume.img", mountPoint = work / "mnt";
  bool mounted = false;
};

TEST_F(NoFileTypesTest, LinksThatLeadOutAreNeitherListedNorReached) {
  std::string root = mountPoint;
  WriteFile(root + "/file.txt");
  mkdir((root + "/sub").c_str(), 0755);
  WriteFile(root + "/sub/inner.txt");
  WriteFile(outside / "secret.txt");
  std::int64_t old = LocalTime(2001, 1, 1, 0, 0, 0);
  SetTimes(outside / "secret.txt", old, old);
  // mkfs.ext2 creates this directory itself, and the first case below expects exactly four
  // entries.
  rmdir((root + "/lost+found").c_str());
  struct {
    const char* Name;
    std::string Target;
  } links[] = {
      {"outlink.txt", outside / "secret.txt"}, {"outdir", outside.Path()}, {"rootlink", "/"},
      {"uplink", ".."},                        {"dangling.txt", "nowhere"}, {"loop", "loop"},
      {"inlink.txt", "sub/inner.txt"},         {"insub", root + "/sub"},
  };
  // symlink stores its target as plain text without resolving it, so the dangling link and the one
  // that names itself can be created too.
  for (const auto& l : links) ASSERT_EQ(symlink(l.Target.c_str(), (root + "/" + l.Name).c_str()), 0);
  // The volume really gives no types, so every one must come from a stat.
  DIR* d = opendir(root.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) EXPECT_EQ(e->d_type, DT_UNKNOWN) << e->d_name;
  closedir(d);

  // The cases share one volume and run in order. A run that changes a file lists the attributes
  // from before the change: H+ through INSUB still shows Archive alone, S+ through INLINK.TXT then
  // shows Hidden, and only the last run shows System.
  struct Case {
    std::vector<std::string> Arguments;
    std::string Console;
  } cases[] = {
      {{"X:*.*"}, "FILE.TXT  Archive\r\nINLINK.TXT  Archive\r\nINSUB\r\nSUB\r\n4 files read\r\n"},
      {{"X:\\ROOTLINK\\ETC\\*.CONF"}, "0 files read\r\n"},
      {{"X:\\UPLINK\\*.*"}, "0 files read\r\n"},
      {{"X:\\OUTDIR\\*.*"}, "0 files read\r\n"},
      {{"H+", "2/2/2002", "X:\\OUTLINK.TXT"}, "0 files read\r\n"},
      {{"H+", "X:\\INSUB\\INNER.TXT"}, "INNER.TXT  Archive\r\n1 files read\r\n"},
      {{"S+", "X:INLINK.TXT"}, "INLINK.TXT  Hidden  Archive\r\n1 files read\r\n"},
      {{"X:INLINK.TXT"}, "INLINK.TXT  Hidden  System  Archive\r\n1 files read\r\n"},
  };
  for (const Case& c : cases) {
    RunResult run = RunQuillo(c.Arguments, OnDrive(root));
    EXPECT_EQ(run.Err, Banner + c.Console) << c.Arguments.back();
  }
  // The OUTLINK.TXT case asked for Hidden and a date in 2002; the absent value and the time from
  // 2001 show that neither got through the link.
  EXPECT_FALSE(GetDosAttrib(outside / "secret.txt"));
  EXPECT_EQ(MtimeOf(outside / "secret.txt"), old);
  EXPECT_EQ(ModeOf(outside / "secret.txt"), 0644u);
  // Both links lead to this one file: Archive 0x20, Hidden 0x02 and System 0x04 add up to 0x26.
  EXPECT_EQ(GetDosAttrib(root + "/sub/inner.txt"), "0x26");
}

// A Samba server on a loopback port, with a configuration, state and port of its own; started
// and stopped by the test.
class SambaPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) SKIP_OR_FAIL("the server is run as root");
    REQUIRE_TOOLS("smbd", "smbclient");
    // Gives 40000 to 59999, so that test processes running side by side rarely collide: process
    // 23456 takes port 43456.
    port = 40000 + static_cast<int>(getpid() % 20000);
    for (const char* sub : {"share", "lock", "state", "cache", "pid", "private", "log"}) mkdir((base / sub).c_str(), 0755);
    // The stream is a temporary, so the file is complete and closed before the fork. With the four
    // map options off, permission bits do not stand in for DOS attributes.
    std::ofstream(config) << "[global]\n"
                          << "  smb ports = " << port << "\n"
                          << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                          << "  lock directory = " << base / "lock" << "\n"
                          << "  state directory = " << base / "state" << "\n"
                          << "  cache directory = " << base / "cache" << "\n"
                          << "  pid directory = " << base / "pid" << "\n"
                          << "  private dir = " << base / "private" << "\n"
                          << "  ncalrpc dir = " << base / "lock/ncalrpc" << "\n"
                          << "  log file = " << base / "log/log.%m" << "\n"
                          << "  server role = standalone server\n  disable netbios = yes\n"
                          << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
                          << "  disable spoolss = yes\n  map to guest = Bad User\n"
                          << "[share]\n  path = " << share << "\n"
                          << "  guest ok = yes\n  guest only = yes\n  force user = root\n  read only = no\n"
                          << "  store dos attributes = yes\n"
                          << "  map archive = no\n  map hidden = no\n  map system = no\n  map readonly = no\n";
    server = fork();
    if (server == 0) {
      setsid();
      // In the foreground smbd keeps the process id that fork returned, which is the one TearDown
      // signals.
      execlp("smbd", "smbd", "--foreground", "--no-process-group", "-s", config.c_str(), nullptr);
      // _exit keeps the child from running the test process's exit handlers or flushing its copied
      // output buffers.
      _exit(127);
    }
    // Polls until the share can be listed, sleeping about ten seconds in total at most. The loop
    // ends the same way on success and on timeout, hence the check after it.
    for (int i = 0; i < 100 && Client("ls") != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Client("ls"), 0) << "the server did not answer";
  }
  void TearDown() override {
    // Also guards against a failed fork: kill with -1 would signal every process it may reach.
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }
  // The commands stand in single quotes for the shell, so semicolons reach smbclient but a single
  // quote would break the line.
  std::string ClientCommand(const std::string& commands) {
    return "smbclient -s '" + config + "' -p " + std::to_string(port) + " -N //127.0.0.1/share -c '" + commands + "' 2>&1";
  }
  int Client(const std::string& commands) { return ExitStatus(ClientCommand(commands)); }
  std::string Info(const std::string& name) { return Output("TZ=UTC0 " + ClientCommand("allinfo " + name)); }
  // Returns the text from the first match of key up to its line break, or an empty string without
  // a match. On a last line without a break the length is huge, and substr cuts it to the end.
  std::string Line(const std::string& info, const std::string& key) {
    std::size_t at = info.find(key);
    return at == std::string::npos ? "" : info.substr(at, info.find('\n', at) - at);
  }

  TempDir base;
  std::string share = base / "share", config = base / "smb.conf";
  int port = 0;
  pid_t server = -1;
};

TEST_F(SambaPeerTest, AttributesAndStampsGoBothWays) {
  WriteFile(share + "/a.txt", "a");
  WriteFile(share + "/b.txt", "b");
  ASSERT_EQ(Client("setmode a.txt +hs; setmode b.txt +a"), 0);
  // Taken before Quillo writes anything, to be compared afterwards.
  std::string created = Line(Info("a.txt"), "create_time:");
  ASSERT_FALSE(created.empty());
  std::optional<std::string> blob = GetDosAttrib(share + "/a.txt");
  // The size guarantees bytes on both sides of 12 to 15, the range the final loop leaves out.
  ASSERT_TRUE(blob && blob->size() > 16) << "Samba stored no blob";

  // What Samba set, Quillo reads.
  RunResult list = RunQuillo({"X:*.*"}, OnDrive(share));
  EXPECT_EQ(list.Err, Banner + "A.TXT  Hidden  System\r\nB.TXT  Archive\r\n2 files read\r\n");

  // What Quillo sets, Samba reads; the blob keeps every other byte, its create time included.
  RunQuillo({"R+", "A+", "S-", "X:A.TXT"}, OnDrive(share));
  RunQuillo({"H+", "5/6/2007", "10:20:30", "X:B.TXT"}, OnDrive(share));
  std::string a = Info("a.txt"), b = Info("b.txt");
  // Hidden and System were 0x06; R+ adds 0x01, A+ adds 0x20 and S- removes 0x04, which gives 0x23.
  EXPECT_EQ(Line(a, "attributes:"), "attributes: RHA (23)") << a;
  EXPECT_EQ(Line(a, "create_time:"), created);
  EXPECT_EQ(Line(b, "attributes:"), "attributes: HA (22)") << b;
  // The date argument is read month first: 5/6/2007 is May 6.
  EXPECT_EQ(Line(b, "write_time:"), "write_time:     Sun May  6 10:20:30 2007 UTC") << b;
  std::optional<std::string> after = GetDosAttrib(share + "/a.txt");
  ASSERT_TRUE(after);
  // An equal size is required before the loop indexes both values with the same i.
  ASSERT_EQ(after->size(), blob->size());
  for (std::size_t i = 0; i < blob->size(); ++i)
    if (i < 12 || i > 15) {
      EXPECT_EQ((*after)[i], (*blob)[i]) << "byte " << i;
    }
}

TEST_F(SambaPeerTest, ReadOnlyAloneReachesTheServer) {
  // A file that no one gave a value: the server, which reads read-only from the value alone,
  // must see R+ and R- although nothing else changes.
  WriteFile(share + "/c.txt", "c");
  ASSERT_FALSE(GetDosAttrib(share + "/c.txt"));
  RunQuillo({"R+", "X:C.TXT"}, OnDrive(share));
  std::string c = Info("c.txt");
  // Without a value the file counts as Archive, 0x20, so R+ has to store 0x21 and not 0x01 alone.
  EXPECT_EQ(Line(c, "attributes:"), "attributes: RA (21)") << c;
  EXPECT_EQ(ModeOf(share + "/c.txt") & 0222, 0u);
  RunQuillo({"R-", "X:C.TXT"}, OnDrive(share));
  c = Info("c.txt");
  EXPECT_EQ(Line(c, "attributes:"), "attributes: A (20)") << c;
  // Only the owner's write bit must come back; R+ had to clear all three.
  EXPECT_NE(ModeOf(share + "/c.txt") & 0200, 0u);
}


// Samba reads the attributes from the value alone (here with every mapping off): a file that is
// read-only by its mode, or archive by the default a file without a value lists with, is
// neither to the server's clients. A run that sets such a bit records it; a run that only
// clears bits records nothing that it did not change.
TEST_F(SambaPeerTest, ABitTheRunSetsReachesTheServer) {
  struct Case {
    const char* Name;
    mode_t Mode;
    const char* Switch;
    const char* Listed;    // what Quillo lists before and after
    const char* Server;    // what the server shows after
    std::optional<std::string> Value;
  } cases[] = {
      {"ro.txt", 0444, "R+", "RO.TXT  Read-Only  Archive", "attributes: RA (21)", "0x21"},
      {"arc.txt", 0644, "A+", "ARC.TXT  Archive", "attributes: A (20)", "0x20"},
      {"clr.txt", 0644, "H-", "CLR.TXT  Archive", "attributes:  (80)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Switch) + " on " + c.Name);
    WriteFile(share + "/" + c.Name, "x");
    ASSERT_EQ(chmod((share + "/" + c.Name).c_str(), c.Mode), 0);
    ASSERT_FALSE(GetDosAttrib(share + "/" + c.Name));
    std::string upper;
    for (const char* at = c.Name; *at != '\0'; ++at) upper.push_back(static_cast<char>(std::toupper(*at)));
    RunResult run = RunQuillo({c.Switch, "X:" + upper}, OnDrive(share));
    EXPECT_EQ(run.Err, Banner + c.Listed + "\r\n1 files read\r\n");
    std::string info = Info(c.Name);
    EXPECT_EQ(Line(info, "attributes:"), c.Server) << info;
    EXPECT_EQ(GetDosAttrib(share + "/" + c.Name), c.Value);
    EXPECT_EQ(ModeOf(share + "/" + c.Name) & 0777, c.Mode);
  }
}

}  // namespace
