// Host files through handles: paths resolved beneath a root by the kernel and by our own walk
// (the same answers), user.DOSATTRIB values read whole, and attribute writes that are all or
// nothing, over real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host_edit.h"
#include "host_handles.h"
#include "support.h"

using namespace quillo::platform;
using namespace quillo::test;

namespace {

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(HostHandlesTest, PathsResolveBeneathTheRootOnly) {
  TempDir root, outside;
  WriteFile(root / "file.txt");
  mkdir((root / "sub").c_str(), 0755);
  WriteFile(root / "sub/inner.txt");
  WriteFile(outside / "secret");
  struct Link {
    const char* Name;
    std::string Target;
  } links[] = {
      {"sub/up.txt", "../file.txt"},   {"sub/deep", "../sub"},     {"in.txt", "sub/inner.txt"},
      {"abs.txt", root / "file.txt"},  {"out.txt", outside / "secret"}, {"rel-out", "../" + outside.Path().substr(outside.Path().rfind('/') + 1) + "/secret"},
      {"dangling", "nowhere"},         {"loop1", "loop2"},         {"loop2", "loop1"},
      {"rootlink", "/"},               {"upup", "sub/../../x"},    {"chain", "sub/up.txt"},
  };
  for (const Link& l : links) ASSERT_EQ(symlink(l.Target.c_str(), (root / l.Name).c_str()), 0) << l.Name;

  struct Case {
    std::string Path;
    int Error;
    std::string Reaches;  // relative to the root, when Error is 0
  } cases[] = {
      {"file.txt", 0, "file.txt"},     {"sub/up.txt", 0, "file.txt"},         {"sub/deep/inner.txt", 0, "sub/inner.txt"},
      {"in.txt", 0, "sub/inner.txt"},  {"chain", 0, "file.txt"},             {"sub/../file.txt", 0, "file.txt"},
      {"", 0, "."},                    {"sub/deep/deep/../file.txt", 0, "file.txt"},
      {"abs.txt", EXDEV, ""},          {"out.txt", EXDEV, ""},               {"rel-out", EXDEV, ""},
      {"rootlink", EXDEV, ""},         {"upup", EXDEV, ""},                  {"..", EXDEV, ""},
      {"/etc", EXDEV, ""},             {"dangling", ENOENT, ""},             {"loop1", ELOOP, ""},
      {"file.txt/x", ENOTDIR, ""},     {"none/x", ENOENT, ""},
  };
  Fd base(open(root.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base.Valid());
  for (Resolver resolver : {Resolver::Kernel, Resolver::Components}) {
    for (const Case& c : cases) {
      Fd out;
      int error = OpenBeneath(base.Get(), c.Path, resolver, out);
      std::string label = c.Path + (resolver == Resolver::Kernel ? " (kernel)" : " (components)");
      EXPECT_EQ(error, c.Error) << label;
      if (error != 0 || c.Error != 0) continue;
      struct stat st {};
      ASSERT_EQ(fstat(out.Get(), &st), 0) << label;
      EXPECT_EQ(st.st_ino, InodeOf(root / c.Reaches)) << label;
    }
  }
}

TEST(HostHandlesTest, ValuesAreReadWhole) {
  TempDir dir;
  std::string blob("\0\0\x04\0\x04\0\0\0\x01\0\0\0\x22\0\0\0", 16);
  for (int i = 16; i < 272; ++i) blob.push_back(static_cast<char>(i));
  std::string garbage;
  for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<char>(i * 13 + 7));
  struct Case {
    const char* Name;
    std::optional<std::string> Value;
  } cases[] = {
      {"none", std::nullopt}, {"text", "0x21"}, {"blob", blob}, {"garbage", garbage},
      {"large", std::string(3900, 'x')}, {"empty", std::string()},
  };
  for (const Case& c : cases) {
    WriteFile(dir / c.Name);
    if (c.Value) SetDosAttrib(dir / c.Name, *c.Value);
    Fd base(open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EntryHandle entry;
    ASSERT_EQ(EntryHandle::Open(base.Get(), c.Name, entry), 0) << c.Name;
    std::optional<std::string> value = std::string("before");
    EXPECT_EQ(entry.ReadValue(value), 0) << c.Name;
    EXPECT_EQ(value, c.Value) << c.Name;
  }
}

// As an ordinary user on a file of its own that it may not read: the value cannot be read, and
// that is an error, never "no value"; the O_PATH handle still reaches the inode for changes.
TEST(HostHandlesTest, AFileItsOwnerCannotRead) {
  if (geteuid() != 0) SKIP_OR_FAIL("needs root to act as another user");
  TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  std::string path = dir / "secret.txt";
  WriteFile(path);
  SetDosAttrib(path, "0x27");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  chmod(path.c_str(), 0200);
  std::string name = "secret.txt", base = dir.Path();
  int result = RunAsNobody([&] {
    Fd d(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EntryHandle entry;
    if (EntryHandle::Open(d.Get(), name.c_str(), entry) != 0) return 1;
    std::optional<std::string> value;
    if (entry.ReadValue(value) != EACCES) return 2;
    if (entry.ChangeMode(0600) != 0) return 3;
    if (entry.SetModificationTime(1000000000) != 0) return 4;
    if (entry.ReadValue(value) != 0 || value != "0x27") return 5;
    if (entry.WriteValue("0x26") != 0) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(MtimeOf(path), 1000000000);
  EXPECT_EQ(GetDosAttrib(path), "0x26");
}

// A write whose second call fails puts the first back: the ordinary user may write the value
// of a root-owned 666 file but not change its mode.
TEST(HostHandlesTest, AHalfWriteIsPutBack) {
  if (geteuid() != 0) SKIP_OR_FAIL("needs root to act as another user");
  TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  struct Case {
    const char* Name;
    std::optional<std::string> Before;
    AttributeWrite Write;
  } cases[] = {
      {"none.txt", std::nullopt, {"0x21", 0444}},
      {"text.txt", "0x20", {"0x23", 0444}},
      {"blob.txt", std::string("\0\0\x04\0\x04\0\0\0\x01\0\0\0\x20\0\0\0TIME", 20), {std::string("\0\0\x04\0\x04\0\0\0\x01\0\0\0\x21\0\0\0TIME", 20), 0444}},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.Name;
    WriteFile(path);
    chmod(path.c_str(), 0666);
    if (c.Before) SetDosAttrib(path, *c.Before);
    std::string base = dir.Path();
    int result = RunAsNobody([&] {
      Fd d(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      EntryHandle entry;
      if (EntryHandle::Open(d.Get(), c.Name, entry) != 0) return 1;
      HostAttributeState before{HostKind::Regular, 0666, c.Before, false};
      return StoreAttributes(entry, before, c.Write);
    });
    EXPECT_EQ(result, EPERM) << c.Name;
    EXPECT_EQ(GetDosAttrib(path), c.Before) << c.Name;
    EXPECT_EQ(ModeOf(path), 0666u) << c.Name;
  }
}

}  // namespace

// A process that forks once it has used /proc/self/fd: the child's calls reach the child's own
// descriptors, never the parent's of the same number.
TEST(HostHandlesTest, AForkedChildReachesItsOwnDescriptors) {
  TempDir dir;
  WriteFile(dir / "parent.txt");
  SetDosAttrib(dir / "parent.txt", "0x21");
  WriteFile(dir / "child.txt");
  SetDosAttrib(dir / "child.txt", "0x22");
  ASSERT_GE(ProcFdDirectory(), 0) << "this machine's /proc is not procfs";
  Fd d(open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EntryHandle parent;
  ASSERT_EQ(EntryHandle::Open(d.Get(), "parent.txt", parent), 0);
  std::optional<std::string> value;
  ASSERT_EQ(parent.ReadValue(value), 0);
  ASSERT_EQ(value, "0x21");
  pid_t child = fork();
  if (child == 0) {
    // The child's own file under the number that the parent's has.
    int own = openat(d.Get(), "child.txt", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (own < 0 || dup3(own, parent.Get(), O_CLOEXEC) != parent.Get()) _exit(10);
    close(own);
    EntryHandle entry = EntryHandle::FromPath(Fd(parent.Get()));  // the child ends by _exit
    std::optional<std::string> seen;
    if (entry.ReadValue(seen) != 0) _exit(11);
    if (seen != "0x22") _exit(12);
    if (entry.WriteValue("0x26") != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(GetDosAttrib(dir / "parent.txt"), "0x21");
  EXPECT_EQ(GetDosAttrib(dir / "child.txt"), "0x26");
}
