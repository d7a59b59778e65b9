// Real kernels: Debian's own kernel (6.1, or with QUILLO_GUEST_PACKAGE=linux-image-6.12-amd64
// its 6.12), booted once under QEMU's software CPU, mounts real vfat, exFAT, cifs and (6.12)
// ntfs3 volumes and runs the built program on them through a read-only share of the host's
// "/", every run right after the kernel dropped its caches (so that each is a first run after
// a mount). The volumes are then read back on the host by mtools, fsck.fat and fsck.exfat.
// tests/guest/kernel fetches the kernel (once, into the cache) and tests/guest/boot runs the
// guest; a machine that cannot fetch it fails this test in CI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel package the guest boots (its meta package, whose dependency is the image): Debian's
// stable kernel unless QUILLO_GUEST_PACKAGE names another, as the suite's second run does.
std::string KernelPackage() {
  const char* package = std::getenv("QUILLO_GUEST_PACKAGE");
  return package && *package ? package : "linux-image-amd64";
}

std::string CacheDir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return std::string(cache) + "/quillo/guest";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/quillo/guest";
  return "/var/tmp/quillo-guest";
}

// The guest's script, one step after another: a run of the program in a folder of a mounted
// volume (after the caches are dropped), or a shell line. Each run leaves NAME.txt (what it
// showed) and NAME.status in the output folder, and logs when it ended, so that a guest that
// did not finish shows how far it came. A run that hangs is ended after two minutes (a run
// takes about a second under the software CPU here) and fails its own check, not the boot.
class GuestScript {
 public:
  GuestScript(std::string work, std::string program) : work_(std::move(work)), program_(std::move(program)) {
    text_ = "set -u\nW=" + Quoted(work_) + "\nQ=" + Quoted(program_) +
            "\n"
            "run() {\n"
            "  name=$1; dir=$2; as=$3; shift 3\n"
            "  sync; echo 3 >/proc/sys/vm/drop_caches\n"
            "  timeout -k 5 120 chroot /host /bin/sh -c 'cd \"$0\" && exec \"$@\"' \"$dir\" $as /usr/bin/env TZ=UTC /usr/bin/setsid -w "
            "\"$Q\" \"$@\" >\"/host$W/out/$name.out\" 2>\"/host$W/out/$name.txt\"\n"
            "  echo $? >\"/host$W/out/$name.status\"\n"
            "  read up idle </proc/uptime; echo \"guest: $name done at $up s\" >&2\n"
            "}\n";
  }
  // A run of the program with these words, in the folder dir (a host path), as root or as the
  // ordinary user 1000.
  void Run(const std::string& name, const std::string& dir, const std::vector<std::string>& words,
           bool asUser = false) {
    text_ += "run " + Quoted(name) + " " + Quoted(dir) + " " +
             Quoted(asUser ? "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups" : "");
    for (const std::string& w : words) text_ += " " + Quoted(w);
    text_ += "\n";
  }
  void Line(const std::string& line) { text_ += line + "\n"; }
  const std::string& Text() const { return text_; }

 private:
  std::string work_, program_, text_;
};

// One boot for the whole suite.
struct Guest {
  std::string Problem;  // why the guest could not run; empty when it ran
  std::unique_ptr<TempDir> Work;
  std::string Log;
  std::string Out(const std::string& name) const { return ReadText(*Work / ("out/" + name + ".txt")); }
  std::string Status(const std::string& name) const { return ReadText(*Work / ("out/" + name + ".status")); }
  std::string Path(const std::string& name) const { return *Work / name; }
  std::string Release;  // the guest kernel's, as uname -r gives it ("6.1.0-59-amd64")
  bool AtLeast612() const {
    int major = 0, minor = 0;
    return std::sscanf(Release.c_str(), "%d.%d", &major, &minor) == 2 && (major > 6 || (major == 6 && minor >= 12));
  }
};

Guest* guest = nullptr;

class GuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() {
    delete guest;
    guest = nullptr;
  }
  void SetUp() override {
    if (!guest->Problem.empty()) SKIP_OR_FAIL(guest->Problem);
  }
};

// The vfat volume as the host makes it with mtools: "My Report.txt" first, so that its short
// name on disk is MYREPO~1.TXT, although "My Repo 1.txt" comes first in byte order, where an
// alias made over the names would give it that number; PLAIN.TXT hidden; SYS.TXT system and
// read-only; a folder with a long name and a file in it.
void MakeFatVolume(const std::string& image) {
  std::string cmd = "mkfs.fat -C -n GUESTFAT " + image + " 4096 >/dev/null && " +
                    "printf 'report' >" + image + ".data && " +
                    "mcopy -m -i " + image + " " + image + ".data '::/My Report.txt' && " +
                    "mcopy -m -i " + image + " " + image + ".data '::/My Repo 1.txt' && " +
                    "mcopy -m -i " + image + " " + image + ".data ::/PLAIN.TXT && " +
                    "mcopy -m -i " + image + " " + image + ".data ::/SYS.TXT && " +
                    "mcopy -m -i " + image + " " + image + ".data ::/USER.TXT && " +
                    "mmd -i " + image + " '::/Long Folder' && " +
                    "mcopy -m -i " + image + " " + image + ".data '::/Long Folder/inner file.txt' && " +
                    "mattrib -i " + image + " +h ::/PLAIN.TXT && mattrib -i " + image + " +s +r ::/SYS.TXT && " +
                    "mmd -i " + image + " ::/CASE && " +
                    "mcopy -m -i " + image + " " + image + ".data '::/CASE/Mixed Case.txt' && " +
                    "mcopy -m -i " + image + " " + image + ".data '::/CASE/Nixed Case.txt' && " +
                    "mattrib -i " + image + " +h '::/CASE/Mixed Case.txt' && " +
                    "mmd -i " + image + " ::/CP && mcopy -m -i " + image + " " + image + ".data ::/CP/CAFX.TXT && " +
                    "rm " + image + ".data";
  int status = 0;
  std::string out = Shell(cmd, &status);
  ASSERT_EQ(status, 0) << out;
  // The second long name becomes "mixed Case.txt": two long names that differ only in case,
  // which Windows can make and fsck.fat calls clean. Its first character is the first UTF-16
  // unit of its first long-name slot, one byte into the slot, whose first five characters the
  // slot's attribute byte (0Fh) follows.
  std::string bytes = ReadText(image);
  const std::string nixed("N\0i\0x\0e\0d\0\x0F", 11);
  std::size_t at = bytes.find(nixed);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(nixed, at + 1), std::string::npos);
  std::fstream patch(image, std::ios::in | std::ios::out | std::ios::binary);
  patch.seekp(static_cast<std::streamoff>(at));
  patch.put('m');
  patch.close();
  ASSERT_FALSE(patch.fail());
  // CP\CAFX.TXT becomes CAFÉ.TXT, as DOS in code page 437 writes it: 90h on disk.
  bytes = ReadText(image);
  std::size_t cafe = bytes.find("CAFX    TXT");
  ASSERT_NE(cafe, std::string::npos);
  std::fstream named(image, std::ios::in | std::ios::out | std::ios::binary);
  named.seekp(static_cast<std::streamoff>(cafe + 3));
  named.put(static_cast<char>(0x90));
  named.close();
  ASSERT_FALSE(named.fail());
  out = Shell("fsck.fat -n " + image + " && mdir -a -i " + image + " ::/CASE", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("mixed Case.txt"), std::string::npos) << out;
  ASSERT_NE(out.find("Mixed Case.txt"), std::string::npos) << out;
}

void GuestTest::SetUpTestSuite() {
  guest = new Guest;
  std::string missing = MissingTools({"qemu-system-x86_64", "busybox", "cpio", "xz", "apt-get", "dpkg", "mkfs.fat",
                                      "mcopy", "mattrib", "mdir", "fsck.fat", "mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "losetup", "mkfs.ext4",
                                      "smbd", "smbclient", "zstd", "mkntfs", "ntfsinfo"});
  if (!missing.empty()) {
    guest->Problem = "not installed: " + missing;
    return;
  }
  int status = 0;
  std::string kernel =
      Shell("sh " + std::string(GUEST_DIR) + "/kernel " + Quoted(CacheDir()) + " " + Quoted(KernelPackage()), &status);
  if (status != 0) {
    guest->Problem = "no guest kernel: " + kernel;
    return;
  }
  while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  if (std::size_t nl = kernel.rfind('\n'); nl != std::string::npos) kernel = kernel.substr(nl + 1);

  guest->Work = std::make_unique<TempDir>();
  const TempDir& w = *guest->Work;
  chmod(w.Path().c_str(), 0755);
  mkdir((w / "out").c_str(), 0755);
  mkdir((w / "vfat").c_str(), 0755);
  mkdir((w / "exfat").c_str(), 0755);
  // The program runs from a copy in the work folder: a sanitizer build's program and its
  // build tree stay where they are, and the copy is what the guest sees through the share.
  CopyProgram(w / "quillo");
  MakeFatVolume(w / "fat.img");
  if (::testing::Test::HasFatalFailure()) {
    guest->Problem = "the FAT volume could not be made";
    return;
  }
  Shell("truncate -s 8M " + (w / "exfat.img") + " && mkfs.exfat -L GUESTEX " + (w / "exfat.img"), &status);
  if (status != 0) {
    guest->Problem = "the exFAT volume could not be made";
    return;
  }

  mkdir((w / "card").c_str(), 0755);
  try {
    MakeExfatImage(w / "card.img", 8 << 20, "CARD");
  } catch (const std::exception& e) {
    guest->Problem = std::string("the exFAT card could not be made: ") + e.what();
    return;
  }
  if (InExfatImage(w / "card.img", "printf r > ro.txt && printf s > stamped.txt && printf p > summer.txt") != 0) {
    guest->Problem = "the exFAT card could not be filled through exfat-fuse";
    return;
  }
  RunOptions onCard;
  onCard.Env["QUILLO_DRIVE_X"] = w / "card.img";
  onCard.Env["TZ"] = "CET-1CEST,M3.5.0,M10.5.0/3";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"R+", "X:\\RO.TXT"},
                                                 {"12/25/90", "13:45:30", "X:\\STAMPED.TXT"},
                                                 {"07/01/91", "13:45:30", "X:\\SUMMER.TXT"}})
    if (RunQuillo(words, onCard).Status != 0) {
      guest->Problem = "the program could not change the exFAT card";
      return;
    }

  Shell("truncate -s 32M " + (w / "share.img") + " && mkfs.ext4 -q -F " + (w / "share.img"), &status);
  if (status != 0) {
    guest->Problem = "the share's ext4 volume could not be made";
    return;
  }
  mkdir((w / "share").c_str(), 0755);
  mkdir((w / "cifs").c_str(), 0755);
  // The server keeps its state on the guest's own /tmp; it listens on the guest's loopback.
  std::ofstream(w / "smb.conf") << "[global]\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                                << "  lock directory = /tmp/smb\n  state directory = /tmp/smb\n"
                                << "  cache directory = /tmp/smb\n  pid directory = /tmp/smb\n"
                                << "  private dir = /tmp/smb\n  ncalrpc dir = /tmp/smb/ncalrpc\n"
                                << "  log file = /tmp/smb/log.%m\n  server role = standalone server\n"
                                << "  disable netbios = yes\n  load printers = no\n  printing = bsd\n"
                                << "  printcap name = /dev/null\n  disable spoolss = yes\n  map to guest = Bad User\n"
                                << "[share]\n  path = " << (w / "share") << "\n  guest ok = yes\n  guest only = yes\n"
                                << "  force user = root\n  read only = no\n  store dos attributes = yes\n"
                                << "  map archive = no\n  map hidden = no\n  map system = no\n  map readonly = no\n";

  Shell("truncate -s 16M " + (w / "ntfs.img") + " && mkntfs -F -f -Q -q " + (w / "ntfs.img") + " 2>/dev/null", &status);
  if (status != 0) {
    guest->Problem = "the NTFS volume could not be made";
    return;
  }
  mkdir((w / "ntfs3").c_str(), 0755);

  const std::string vfat = w / "vfat", exfat = w / "exfat", cifs = w / "cifs", ntfs3 = w / "ntfs3";
  GuestScript s(w.Path(), w / "quillo");
  s.Line("uname -r >\"/host$W/out/release.txt\"");
  s.Line("mount -t vfat -o tz=UTC /dev/vda \"/host$W/vfat\" || exit 10");
  s.Run("fat-list", vfat, {"*.*"});
  s.Run("fat-hide", vfat, {"H+", "S+", "A-", "MYREPO~1.TXT"});
  s.Run("fat-readonly", vfat, {"R+", "MYREPO~2.TXT"});
  s.Run("fat-stamp", vfat, {"12/25/90", "13:45:30", "*.TXT"});
  s.Run("fat-clear", vfat, {"R-", "S-", "SYS.TXT"});
  s.Run("fat-inner", vfat, {"A-", "LONGFO~1\\*.*"});
  s.Run("fat-after", vfat, {"*.*"});
  // Two long names that differ only in case: each run reaches the file its 8.3 name names.
  s.Run("case-list", vfat + "/CASE", {"*.*"});
  s.Run("case-set", vfat + "/CASE", {"R+", "NIXEDC~1.TXT"});
  s.Run("case-after", vfat + "/CASE", {"*.*"});
  s.Run("cp-default", vfat + "/CP", {"*.*"});
  s.Line("umount \"/host$W/vfat\" || exit 11");
  // The names in UTF-8 by the mount's own word: the short name's 90h comes as "É", and is
  // CAFÉ.TXT again.
  s.Line("mount -t vfat -o tz=UTC,iocharset=utf8 /dev/vda \"/host$W/vfat\" || exit 27");
  s.Run("cp-list", vfat + "/CP", {"*.*"});
  s.Run("cp-set", vfat + "/CP", {"R+", "CAF\xC3\x89.TXT"});
  s.Run("cp-after", vfat + "/CP", {"caf\xC3\xA9.txt"});
  s.Line("umount \"/host$W/vfat\" || exit 28");
  // An ordinary user who owns the volume's files: the FAT ioctls as the owner, and DOS's own
  // refusal of a new stamp for a read-only file, which root would not meet in the kernel.
  s.Line("mount -t vfat -o tz=UTC,uid=1000,gid=1000 /dev/vda \"/host$W/vfat\" || exit 17");
  s.Run("fat-user-set", vfat, {"S+", "R+", "USER.TXT"}, true);
  s.Run("fat-user-stamp", vfat, {"12/25/91", "USER.TXT"}, true);
  s.Run("fat-user-clear", vfat, {"R-", "USER.TXT"}, true);
  s.Run("fat-user-after", vfat, {"USER.TXT"}, true);
  s.Line("umount \"/host$W/vfat\" || exit 18");

  // exFAT: the files are made by the guest's kernel, then it is mounted again, so that every
  // run meets inodes that were never in the cache.
  s.Line("mount -t exfat -o time_offset=0 /dev/vdb \"/host$W/exfat\" || exit 12");
  s.Line("printf data >\"/host$W/exfat/a.txt\" && printf data >\"/host$W/exfat/My Report.txt\" && "
         "printf data >\"/host$W/exfat/My Repo 1.txt\" && mkdir \"/host$W/exfat/Long Folder\" || exit 13");
  s.Line("umount \"/host$W/exfat\" && mount -t exfat -o time_offset=0 /dev/vdb \"/host$W/exfat\" || exit 14");
  s.Run("ex-list", exfat, {"*.*"});
  s.Run("ex-readonly", exfat, {"R+", "A.TXT"});
  s.Run("ex-hide", exfat, {"H+", "MYREPO~1.TXT"});
  s.Run("ex-stamp", exfat, {"12/25/90", "13:45:30", "A.TXT"});
  s.Run("ex-stamp-alias", exfat, {"12/25/90", "13:45:30", "MYREPO~1.TXT"});
  s.Line("umount \"/host$W/exfat\" && mount -t exfat -o time_offset=0 /dev/vdb \"/host$W/exfat\" || exit 15");
  s.Run("ex-after", exfat, {"*.*"});
  s.Line("for f in a.txt 'My Report.txt' 'My Repo 1.txt'; do stat -c '%n %a %Y' \"/host$W/exfat/$f\"; done "
         ">\"/host$W/out/ex-stat.txt\"");
  // Read-only cleared: what the driver wrote to the volume, after the caches are dropped and
  // after a new mount.
  s.Run("ex-clear", exfat, {"R-", "A.TXT"});
  s.Run("ex-clear-during", exfat, {"A.TXT"});
  s.Line("umount \"/host$W/exfat\" && mount -t exfat -o time_offset=0 /dev/vdb \"/host$W/exfat\" || exit 19");
  s.Run("ex-clear-after", exfat, {"A.TXT"});
  s.Line("umount \"/host$W/exfat\" || exit 16");

  // The kernel's SMB client against a Samba server in the guest, whose share is an ext4 volume.
  s.Line("mount -t ext4 /dev/vdc \"/host$W/share\" || exit 20");
  s.Line("printf a >\"/host$W/share/a.txt\" && printf b >\"/host$W/share/b.txt\" && "
         "printf r >\"/host$W/share/My Report.txt\" || exit 21");
  s.Line("mkdir -p /host/tmp/smb && chroot /host /usr/sbin/smbd -D -s \"$W/smb.conf\" || exit 22");
  s.Line("smb() { timeout -k 5 120 chroot /host /usr/bin/smbclient -s \"$W/smb.conf\" -N //127.0.0.1/share -c \"$1\"; }");
  s.Line("for i in $(seq 50); do smb ls >/dev/null 2>&1 && break; sleep 0.2; done");
  s.Line("mkdir \"/host$W/share/last\" && printf c >\"/host$W/share/last/c.txt\" && "
         "printf d >\"/host$W/share/last/d.txt\" || exit 26");
  s.Line("smb 'setmode b.txt +hs' && smb 'setmode last/c.txt +r' && smb 'setmode last/d.txt +s' || exit 23");
  s.Line("mount -t cifs -o ip=127.0.0.1,unc=//127.0.0.1/share,username=someone,password=x,vers=3.0 "
         "//127.0.0.1/share \"/host$W/cifs\" || exit 24");
  s.Run("cifs-list", cifs, {"*.*"});
  s.Run("cifs-set", cifs, {"R+", "H+", "A.TXT"});
  s.Run("cifs-clear", cifs, {"H-", "S-", "A+", "B.TXT"});
  s.Run("cifs-stamp", cifs, {"12/25/90", "13:45:30", "MYREPO~1.TXT"});
  s.Run("cifs-after", cifs, {"*.*"});
  // The last attribute a file has, cleared.
  s.Run("cifs-last-r", cifs + "/LAST", {"R-", "C.TXT"});
  s.Run("cifs-last-s", cifs + "/LAST", {"S-", "A-", "D.TXT"});
  s.Run("cifs-last-after", cifs + "/LAST", {"*.TXT"});
  s.Line("smb 'allinfo last/c.txt' >\"/host$W/out/cifs-info-c.txt\" 2>&1");
  s.Line("smb 'allinfo last/d.txt' >\"/host$W/out/cifs-info-d.txt\" 2>&1");
  s.Line("smb 'allinfo a.txt' >\"/host$W/out/cifs-info-a.txt\" 2>&1");
  s.Line("smb 'allinfo b.txt' >\"/host$W/out/cifs-info-b.txt\" 2>&1");
  s.Line("smb 'allinfo \"My Report.txt\"' >\"/host$W/out/cifs-info-report.txt\" 2>&1");
  s.Line("umount \"/host$W/cifs\" || exit 25");

  // An exFAT card that the program changed on the host, as an image, before the guest's kernel
  // reads it: its read-only bit becomes the file's mode there, and its stamp the time its UTC
  // offset (taken from TZ) says.
  s.Line("mount -t exfat -o ro /dev/vdd \"/host$W/card\" || exit 30");
  s.Line("for f in ro.txt stamped.txt summer.txt; do stat -c '%n %a %Y' \"/host$W/card/$f\"; done "
         ">\"/host$W/out/card-stat.txt\"");
  s.Run("card-list", w / "card", {"*.*"});
  s.Line("umount \"/host$W/card\" || exit 31");
  // Loop devices over images, scanned for partitions by the guest's kernel (the host's reads
  // no partition tables): a second device's partition, and the second device with @1, while
  // the first device's partition is mounted as vfat; then the second's partition alone. And the
  // partitions the kernel makes of a GPT whose entries are 128 bytes and of the same GPT told
  // they are 256.
  const std::string parts = w / "parts.img";
  Shell("truncate -s 16M " + parts + " && printf 'start=2048, size=8MiB, type=6\n' | sfdisk -q " + parts +
            " && mkfs.fat --offset 2048 -n PARTS " + parts + " 8192 >/dev/null && printf n >" + parts + ".data && mcopy -i " +
            parts + "@@1048576 " + parts + ".data ::/NOTES.TXT && rm " + parts + ".data",
        &status);
  if (status != 0) {
    guest->Problem = "the partitioned FAT image could not be made";
    return;
  }
  Shell("truncate -s 16M " + (w / "gpt128.img") + " && printf 'label: gpt\nsize=4MiB, type=uefi\nsize=4MiB\n' | sfdisk -q " +
            (w / "gpt128.img"),
        &status);
  std::string wide = ReadText(w / "gpt128.img");
  if (status != 0 || !WidenGptEntries(wide)) {
    guest->Problem = "the GPT images could not be made";
    return;
  }
  std::ofstream(w / "gpt256.img", std::ios::binary) << wide;
  mkdir((w / "pmnt").c_str(), 0755);
  s.Line("L() { chroot /host /sbin/losetup \"$@\"; }");
  s.Line("a=$(L -f --show -P \"$W/parts.img\") && b=$(L -f --show -P \"$W/parts.img\") || exit 40");
  s.Line("[ -b \"${a}p1\" ] && [ -b \"${b}p1\" ] || exit 41");
  s.Line("mount -t vfat \"${a}p1\" \"/host$W/pmnt\" || exit 42");
  s.Line("run loop-other-part \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${b}p1\" H+ 'C:\\*.*'");
  s.Line("run loop-other-disk \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${b}@1\" H+ 'C:\\*.*'");
  s.Line("run loop-mounted-part \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${a}p1\" H+ 'C:\\*.*'");
  s.Line("umount \"/host$W/pmnt\" && L -d \"$a\" || exit 43");
  s.Line("run loop-free-part \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${b}p1\" H+ 'C:\\*.*'");
  s.Line("L -d \"$b\" || exit 44");
  // A loop device over the first device's partition: neither that partition nor the first
  // device with @1 is a drive while it is there.
  s.Line("a=$(L -f --show -P \"$W/parts.img\") && c=$(L -f --show \"${a}p1\") || exit 46");
  s.Line("run loop-under-part \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${a}p1\" H+ 'C:\\*.*'");
  s.Line("run loop-under-disk \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${a}@1\" H+ 'C:\\*.*'");
  s.Line("L -d \"$c\" || exit 47");
  s.Line("sleep 1; run loop-over-none \"$W\" \"/usr/bin/env QUILLO_DRIVE_C=${a}@1\" S+ 'C:\\*.*'");
  s.Line("L -d \"$a\" || exit 48");
  s.Line("for t in gpt128 gpt256; do l=$(L -f --show -P \"$W/$t.img\") || exit 45; n=${l#/dev/}; "
         "ls \"/sys/block/$n\" | sed -n \"s/^${n}p//p\" | sort | tr '\\n' ' ' >\"/host$W/out/$t.txt\"; "
         "L -d \"$l\"; done");

  // The kernel's ntfs3, where it has one (6.12; 6.1 builds none): files made by the guest, then
  // a new mount, so that every run meets inodes that were never in the cache.
  s.Line("if mount -t ntfs3 /dev/vde \"/host$W/ntfs3\"; then echo yes; else echo no; fi >\"/host$W/out/nt-mounted.txt\"");
  s.Line("if grep -q yes \"/host$W/out/nt-mounted.txt\"; then");
  s.Line("printf a >\"/host$W/ntfs3/a.txt\" && printf b >\"/host$W/ntfs3/b.txt\" && printf r >\"/host$W/ntfs3/My Report.txt\" || exit 50");
  s.Line("umount \"/host$W/ntfs3\" && mount -t ntfs3 /dev/vde \"/host$W/ntfs3\" || exit 51");
  s.Run("nt-list", ntfs3, {"*.*"});
  s.Run("nt-set", ntfs3, {"R+", "H+", "S+", "A.TXT"});
  s.Run("nt-clear", ntfs3, {"A-", "B.TXT"});
  s.Run("nt-stamp", ntfs3, {"12/25/90", "13:45:30", "MYREPO~1.TXT"});
  s.Line("umount \"/host$W/ntfs3\" && mount -t ntfs3 /dev/vde \"/host$W/ntfs3\" || exit 52");
  s.Run("nt-after", ntfs3, {"*.TXT"});
  s.Line("umount \"/host$W/ntfs3\" || exit 53");
  s.Line("fi");
  std::ofstream(w / "guest.sh") << s.Text();

  std::string boot = Shell("sh " + std::string(GUEST_DIR) + "/boot " + Quoted(kernel) + " " + Quoted(w.Path()) + " " +
                               Quoted(w / "guest.sh") + " " + Quoted(w / "fat.img") + " " + Quoted(w / "exfat.img") + " " +
                               Quoted(w / "share.img") + " " + Quoted(w / "card.img") + " " + Quoted(w / "ntfs.img"),
                           &status);
  guest->Log = ReadText(w / "guest.log");
  guest->Release = ReadText(w / "out/release.txt");
  if (status != 0) guest->Problem = "the guest failed (" + std::to_string(status) + "): " + boot + "\n" + guest->Log;
}

std::string Lines(std::initializer_list<const char*> lines) {
  std::string out = Banner;
  for (const char* l : lines) out += std::string(l) + "\r\n";
  return out;
}

TEST_F(GuestTest, FatFirstListingShowsTheAttributesAndShortNamesOnDisk) {
  // The report line shows an entry as the run found it; directories have no attribute names.
  EXPECT_EQ(guest->Out("fat-list"), Lines({".", "..", "CASE", "CP", "LONGFO~1", "MYREPO~1.TXT  Archive", "MYREPO~2.TXT  Archive",
                                           "PLAIN.TXT  Hidden  Archive", "SYS.TXT  Read-Only  System  Archive",
                                           "USER.TXT  Archive", "10 files read"}));
}

TEST_F(GuestTest, FatEditsReachTheDiskAsMtoolsReadsIt) {
  EXPECT_EQ(guest->Out("fat-hide"), Lines({"MYREPO~1.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("fat-readonly"), Lines({"MYREPO~2.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("fat-clear"), Lines({"SYS.TXT  Read-Only  System  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("fat-inner"), Lines({".", "..", "INNERF~1.TXT  Archive", "3 files read"}));
  const std::string image = guest->Path("fat.img");
  EXPECT_EQ(Mattrib(image, "::/My Report.txt"), "SH");
  EXPECT_EQ(Mattrib(image, "::/My Repo 1.txt"), "AR");
  EXPECT_EQ(Mattrib(image, "::/PLAIN.TXT"), "AH");
  EXPECT_EQ(Mattrib(image, "::/SYS.TXT"), "A");
  EXPECT_EQ(Mattrib(image, "::/Long Folder/inner file.txt"), "");
  int status = 0;
  std::string fsck = Shell("fsck.fat -n " + image, &status);
  EXPECT_EQ(status, 0) << fsck;
}

TEST_F(GuestTest, FatStampsReachTheDiskButNotTheReadOnlyFiles) {
  // The read-only files keep their stamps; the others take the new one (UTC on the volume).
  EXPECT_EQ(guest->Out("fat-stamp"), Lines({"MYREPO~1.TXT  Hidden  System", "MYREPO~2.TXT  Read-Only  Archive",
                                            "PLAIN.TXT  Hidden  Archive", "SYS.TXT  Read-Only  System  Archive",
                                            "USER.TXT  Archive", "5 files read"}));
  std::string dir = Shell("mdir -a -i " + guest->Path("fat.img") + " ::/");
  EXPECT_NE(dir.find("MYREPO~1 TXT         6 1990-12-25  13:45  My Report.txt"), std::string::npos) << dir;
  EXPECT_NE(dir.find("PLAIN    TXT         6 1990-12-25  13:45"), std::string::npos) << dir;
  EXPECT_NE(dir.find("MYREPO~2 TXT         6 "), std::string::npos) << dir;
  EXPECT_EQ(dir.find("MYREPO~2 TXT         6 1990-12-25"), std::string::npos) << dir;
  EXPECT_EQ(dir.find("SYS      TXT         6 1990-12-25"), std::string::npos) << dir;
}

TEST_F(GuestTest, FatListingAfterTheEditsIsWhatWasStored) {
  EXPECT_EQ(guest->Out("fat-after"), Lines({".", "..", "CASE", "CP", "LONGFO~1", "MYREPO~1.TXT  Hidden  System",
                                            "MYREPO~2.TXT  Read-Only  Archive", "PLAIN.TXT  Hidden  Archive",
                                            "SYS.TXT  Archive", "USER.TXT  Archive", "10 files read"}));
}

// "Mixed Case.txt" (MIXEDC~1.TXT, hidden) and "mixed Case.txt" (NIXEDC~1.TXT): the driver finds
// the first for either long name, and each must still show and take its own attributes.
TEST_F(GuestTest, FatLongNamesThatDifferOnlyInCaseEachReachTheirOwnFile) {
  EXPECT_EQ(guest->Out("case-list"),
            Lines({".", "..", "MIXEDC~1.TXT  Hidden  Archive", "NIXEDC~1.TXT  Archive", "4 files read"}));
  EXPECT_EQ(guest->Out("case-set"), Lines({"NIXEDC~1.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("case-after"),
            Lines({".", "..", "MIXEDC~1.TXT  Hidden  Archive", "NIXEDC~1.TXT  Read-Only  Archive", "4 files read"}));
  const std::string image = guest->Path("fat.img");
  EXPECT_EQ(Mattrib(image, "::/CASE/MIXEDC~1.TXT"), "AH");
  EXPECT_EQ(Mattrib(image, "::/CASE/NIXEDC~1.TXT"), "AR");
}

// A short name with a character outside ASCII (CAFÉ.TXT, 90h on disk), on the mount as Debian's
// kernel makes it and on one told iocharset=utf8: shown and typed as the 8.3 name in code page
// 437, and changed on disk.
TEST_F(GuestTest, FatShortNameOutsideAsciiIsItsCodePageName) {
  EXPECT_EQ(guest->Out("cp-default"), Lines({".", "..", "CAF\xC3\x89.TXT  Archive", "3 files read"}));
  EXPECT_EQ(guest->Out("cp-list"), Lines({".", "..", "CAF\xC3\x89.TXT  Archive", "3 files read"}));
  EXPECT_EQ(guest->Out("cp-set"), Lines({"CAF\xC3\x89.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("cp-after"), Lines({"CAF\xC3\x89.TXT  Read-Only  Archive", "1 files read"}));
  std::string bytes = ReadText(guest->Path("fat.img"));
  std::size_t entry = bytes.find("CAF\x90    TXT");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(bytes[entry + 11]), 0x21);
}

TEST_F(GuestTest, FatAsAnOrdinaryUserWhoOwnsTheFiles) {
  EXPECT_EQ(guest->Out("fat-user-set"), Lines({"USER.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("fat-user-stamp"), Lines({"USER.TXT  Read-Only  System  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("fat-user-clear"), Lines({"USER.TXT  Read-Only  System  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("fat-user-after"), Lines({"USER.TXT  System  Archive", "1 files read"}));
  const std::string image = guest->Path("fat.img");
  EXPECT_EQ(Mattrib(image, "::/USER.TXT"), "AS");
  // The stamp the read-only file was refused is not there; the one given to every file as root
  // before is.
  std::string dir = Shell("mdir -a -i " + image + " ::/");
  EXPECT_NE(dir.find("USER     TXT         6 1990-12-25  13:45"), std::string::npos) << dir;
}

TEST_F(GuestTest, ExfatListsFreshFilesAsArchiveOnTheFirstRun) {
  EXPECT_EQ(guest->Out("ex-list"), Lines({".", "..", "A.TXT  Archive", "LONGFO~1", "MYREPO~1.TXT  Archive",
                                          "MYREPO~2.TXT  Archive", "6 files read"}));
}

TEST_F(GuestTest, ExfatKeepsReadOnlyAndStampsButCannotStoreHidden) {
  EXPECT_EQ(guest->Out("ex-readonly"), Lines({"A.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("ex-hide"), Lines({"MYREPO~1.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("ex-stamp"), Lines({"A.TXT  Read-Only  Archive", "1 files read"}));
  // After a new mount: read-only is there, hidden is not (it had nowhere to go).
  EXPECT_EQ(guest->Out("ex-after"), Lines({".", "..", "A.TXT  Read-Only  Archive", "LONGFO~1",
                                           "MYREPO~1.TXT  Archive", "MYREPO~2.TXT  Archive", "6 files read"}));
  std::string stat = guest->Out("ex-stat");
  EXPECT_NE(stat.find("/a.txt 555 "), std::string::npos) << stat;
  EXPECT_EQ(stat.find("/a.txt 555 662132730"), std::string::npos) << stat;
  int status = 0;
  std::string fsck = Shell("fsck.exfat -n " + guest->Path("exfat.img"), &status);
  EXPECT_EQ(status, 0) << fsck;
}

// Debian's 6.1 and 6.12 drivers keep read-only through a new mount, but not its clearing: they
// write the attribute bit when the write bits go and never take it away, so the file is writable only
// while its inode stays in the cache: the next run (after the caches are dropped) and the next
// mount find it read-only again. The README's table says so.
TEST_F(GuestTest, ExfatClearedReadOnlyLastsOnlyWhileTheInodeIsCached) {
  EXPECT_EQ(guest->Out("ex-clear"), Lines({"A.TXT  Read-Only  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("ex-clear-during"), Lines({"A.TXT  Read-Only  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("ex-clear-after"), Lines({"A.TXT  Read-Only  Archive", "1 files read"}));
}

TEST_F(GuestTest, ExfatAliasesBelongToTheOlderFile) {
  // "My Report.txt" was made before "My Repo 1.txt": MYREPO~1.TXT is its alias, although the
  // other name comes first in byte order.
  std::string stat = guest->Out("ex-stat");
  EXPECT_NE(stat.find("/My Report.txt 755 662132730"), std::string::npos) << stat;
  EXPECT_NE(stat.find("/My Repo 1.txt 755 "), std::string::npos) << stat;
  EXPECT_EQ(stat.find("/My Repo 1.txt 755 662132730"), std::string::npos) << stat;
}

// The card the program changed as an image: the kernel's exfat driver shows read-only as the
// mode without write bits and each stamp at the UTC offset that TZ gave it (Central European
// time, +1 hour in winter and +2 in summer), and the host drive over that mount lists what the
// image drive stored.
TEST_F(GuestTest, ExfatCardChangedAsAnImageIsWhatTheKernelReads) {
  std::string stat = guest->Out("card-stat");
  EXPECT_NE(stat.find("/ro.txt 555 "), std::string::npos) << stat;
  EXPECT_NE(stat.find("/stamped.txt 755 662129130\n"), std::string::npos) << stat;  // 12:45:30 UTC
  EXPECT_NE(stat.find("/summer.txt 755 678368730\n"), std::string::npos) << stat;   // 11:45:30 UTC
  EXPECT_EQ(guest->Out("card-list"),
            Lines({".", "..", "RO.TXT  Read-Only  Archive", "STAMPED.TXT  Archive", "SUMMER.TXT  Archive",
                   "5 files read"}));
  int status = 0;
  std::string fsck = Shell("fsck.exfat -n " + guest->Path("card.img"), &status);
  EXPECT_EQ(status, 0) << fsck;
}

// A loop device's partition is not ready while another loop device over the same image has
// its partition mounted, nor is that other device with @1; the mounted partition is held by
// the mount itself. Nothing reached the image under the mount; once it is gone, the partition
// is the drive and takes the change. The same for a loop device over a partition.
TEST_F(GuestTest, LoopPartitionsOverAnImageMountedThroughAnotherLoopDevice) {
  EXPECT_EQ(guest->Out("loop-other-part"), Lines({"0 files read"}));
  EXPECT_EQ(guest->Out("loop-other-disk"), Lines({"0 files read"}));
  EXPECT_EQ(guest->Out("loop-mounted-part"), Lines({"0 files read"}));
  EXPECT_EQ(guest->Out("loop-free-part"), Lines({"PARTS  None", "NOTES.TXT  Archive", "2 files read"}));
  // A loop device over the partition holds it and its disk; once it is gone, the disk is the
  // drive.
  EXPECT_EQ(guest->Out("loop-under-part"), Lines({"0 files read"}));
  EXPECT_EQ(guest->Out("loop-under-disk"), Lines({"0 files read"}));
  EXPECT_EQ(guest->Out("loop-over-none"), Lines({"PARTS  None", "NOTES.TXT  Hidden  Archive", "2 files read"}));
  const std::string image = guest->Path("parts.img");
  EXPECT_EQ(Mattrib(image + "@@1048576", "::/NOTES.TXT"), "ASH");
  int status = 0;
  std::string fsck = Shell("dd if=" + image + " of=" + image + ".p1 bs=1M skip=1 count=8 2>/dev/null && fsck.fat -n " +
                               image + ".p1",
                           &status);
  EXPECT_EQ(status, 0) << fsck;
}

// The kernel makes partitions of a GPT whose entries are 128 bytes and none of the same GPT
// told they are 256, as the program reads them.
TEST_F(GuestTest, KernelPartitionsOfGptEntrySizes) {
  EXPECT_EQ(guest->Out("gpt128"), "1 2 ");
  EXPECT_EQ(guest->Out("gpt256"), "");
}

// One line of smbclient's allinfo answer.
std::string InfoLine(const std::string& info, const std::string& key) {
  std::size_t line = info.find(key);
  if (line == std::string::npos) return "missing";
  return info.substr(line, info.find('\n', line) - line);
}

TEST_F(GuestTest, CifsShowsAndSetsTheServersAttributes) {
  // A fresh file on a Samba share that does not map archive has no attribute at all (NORMAL).
  EXPECT_EQ(guest->Out("cifs-list"), Lines({".", "..", "A.TXT  None", "B.TXT  Hidden  System", "LAST", "LOST_F~1",
                                            "MYREPO~1.TXT  None", "7 files read"}));
  EXPECT_EQ(guest->Out("cifs-set"), Lines({"A.TXT  None", "1 files read"}));
  EXPECT_EQ(guest->Out("cifs-clear"), Lines({"B.TXT  Hidden  System", "1 files read"}));
  EXPECT_EQ(guest->Out("cifs-stamp"), Lines({"MYREPO~1.TXT  None", "1 files read"}));
  EXPECT_EQ(guest->Out("cifs-after"), Lines({".", "..", "A.TXT  Read-Only  Hidden", "B.TXT  Archive", "LAST",
                                             "LOST_F~1", "MYREPO~1.TXT  None", "7 files read"}));
  // What the server says, asked by its own client.
  std::string a = guest->Out("cifs-info-a"), b = guest->Out("cifs-info-b"), report = guest->Out("cifs-info-report");
  EXPECT_EQ(InfoLine(a, "attributes:"), "attributes: RH (3)") << a;
  EXPECT_EQ(InfoLine(b, "attributes:"), "attributes: A (20)") << b;
  EXPECT_EQ(InfoLine(report, "write_time:"), "write_time:     Tue Dec 25 13:45:30 1990 UTC") << report;
}

// To SMB an attribute word of 0 means "no change": clearing a file's last attribute must send
// NORMAL.
TEST_F(GuestTest, CifsClearsTheLastAttributeAFileHas) {
  EXPECT_EQ(guest->Out("cifs-last-r"), Lines({"C.TXT  Read-Only", "1 files read"}));
  EXPECT_EQ(guest->Out("cifs-last-s"), Lines({"D.TXT  System", "1 files read"}));
  EXPECT_EQ(guest->Out("cifs-last-after"), Lines({"C.TXT  None", "D.TXT  None", "2 files read"}));
  std::string c = guest->Out("cifs-info-c"), d = guest->Out("cifs-info-d");
  // smbclient names no letter for NORMAL.
  EXPECT_EQ(InfoLine(c, "attributes:"), "attributes:  (80)") << c;
  EXPECT_EQ(InfoLine(d, "attributes:"), "attributes:  (80)") << d;
}

// ntfs3, the kernel's own NTFS driver, on the kernel that has it: the Windows attribute word
// in system.ntfs_attrib, read back offline by ntfsinfo. Debian's 6.1 builds no ntfs3, and the
// mount is refused there.
TEST_F(GuestTest, Ntfs3KeepsTheWindowsAttributeWord) {
  std::string mounted = guest->Out("nt-mounted");
  if (!guest->AtLeast612()) {
    EXPECT_EQ(mounted, "no\n") << guest->Release;
    return;
  }
  ASSERT_EQ(mounted, "yes\n") << guest->Release;
  // Files the driver made carry archive; the volume's root ("." here) is hidden and system.
  EXPECT_EQ(guest->Out("nt-list"), Lines({".  Hidden  System  Archive", "..", "A.TXT  Archive", "B.TXT  Archive",
                                          "MYREPO~1.TXT  Archive", "5 files read"}));
  EXPECT_EQ(guest->Out("nt-set"), Lines({"A.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("nt-clear"), Lines({"B.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("nt-stamp"), Lines({"MYREPO~1.TXT  Archive", "1 files read"}));
  EXPECT_EQ(guest->Out("nt-after"), Lines({"A.TXT  Read-Only  Hidden  System  Archive", "B.TXT  None",
                                           "MYREPO~1.TXT  Archive", "3 files read"}));
  // What ntfs-3g's ntfsinfo reads on the image afterwards: the word of each file's
  // $STANDARD_INFORMATION (a word left with nothing is NORMAL), and the new stamp.
  auto info = [&](const std::string& name) { return Shell("ntfsinfo -F '/" + name + "' " + guest->Path("ntfs.img") + " 2>&1"); };
  std::string a = info("a.txt"), b = info("b.txt"), report = info("My Report.txt");
  EXPECT_NE(a.find("File attributes:\t READONLY HIDDEN SYSTEM ARCHIVE (0x00000027)"), std::string::npos) << a;
  EXPECT_NE(b.find("File attributes:\t NORMAL (0x00000080)"), std::string::npos) << b;
  EXPECT_NE(report.find("Dec 25 13:45:30 1990"), std::string::npos) << report;
}

}  // namespace
