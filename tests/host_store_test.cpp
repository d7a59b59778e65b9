// Which store and which identity a directory's file system gets, and the Windows attribute word
// as the NTFS and SMB stores patch it. The stores themselves meet their real file systems in
// host_mounts_test.cpp (ntfs-3g, exfat-fuse) and guest_test.cpp (vfat, exfat, cifs).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host_store.h"
#include "support.h"

using namespace quillo::platform;

namespace {

struct Classified {
  std::string Store;
  bool Trusted;
  long Type;
};

Classified Classify(const char* path) {
  int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {"unopened", false, 0};
  DirectoryFs fs = ClassifyFileSystem(fd);
  struct statfs st {};
  fstatfs(fd, &st);
  close(fd);
  return {fs.Store->Name(), fs.TrustsDirectoryInodes, static_cast<long>(st.f_type)};
}

TEST(HostStoreTest, OnlyFileSystemsWhoseDirectoryReadIsTheStatAreTrusted) {
  quillo::test::TempDir dir;
  Classified tmp = Classify(dir.Path().c_str());
  // The temporary directory is on one of the trusted kinds on this machine (ext4 or tmpfs).
  if (tmp.Type != 0xEF53 && tmp.Type != 0x01021994) SKIP_OR_FAIL("the temporary directory is on an unexpected file system");
  EXPECT_TRUE(tmp.Trusted);
  EXPECT_EQ(tmp.Store, "user.DOSATTRIB");
  // procfs is none of them: each entry is asked; its store is the plain one.
  Classified proc = Classify("/proc");
  EXPECT_FALSE(proc.Trusted);
  EXPECT_EQ(proc.Store, "user.DOSATTRIB");
}

TEST(HostStoreTest, TheWindowsWordKeepsEveryOtherBit) {
  struct {
    std::uint32_t Stored;
    std::uint8_t Word;
    std::uint32_t Patched;
  } cases[] = {
      {0x80, 0x20, 0x20},            // NORMAL goes when a bit is set
      {0x80, 0x00, 0x80},            // nothing left: NORMAL, never 0 (no change to SMB)
      {0x01, 0x00, 0x80},            // the last bit cleared
      {0x24, 0x00, 0x80},
      {0x30, 0x00, 0x10},            // a folder stays a folder
      {0x820, 0x01, 0x801},          // compressed stays
      {0x10000027, 0x02, 0x10000002} // ntfs-3g's index bit stays
  };
  for (const auto& c : cases) EXPECT_EQ(PatchWindowsWord(c.Stored, c.Word), c.Patched) << std::hex << c.Stored;
}

}  // namespace
