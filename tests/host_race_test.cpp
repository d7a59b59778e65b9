// A name swapped between the attribute query and the edit, as a second process writing in the
// same directory would swap it: made deterministic by swapping between the service calls the
// tool makes for one entry (query, edit, open, stamp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dos_files.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::test;

namespace {

ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

constexpr PackedStamp Stamp1990 = (10u << 9 | 1u << 5 | 1u) << 16;

// What the tool does with one entry: query, edit (read-only and hidden set), open and stamp.
// The codes of the edit and of the open.
std::pair<std::uint16_t, std::uint16_t> EditAndStamp(const std::string& name, const std::function<void()>& between) {
  FileRecord file;
  BindFile(file, T(name));
  std::uint16_t word = ReadAttributes(file);
  std::uint16_t queried = LastDosError;
  between();
  std::uint16_t edit = queried, open = queried;
  if (queried == 0) {
    WriteAttributes(file, static_cast<std::uint16_t>((word | 0x02) & ~0x01));
    edit = LastDosError;
    OpenForUpdate(file);
    open = LastDosError;
    if (open == 0) {
      WriteStamp(file, Stamp1990);
      CloseFile(file);
    }
  }
  return {edit, open};
}

struct Kept {
  mode_t Mode;
  std::optional<std::string> Value;
  std::int64_t Mtime;
  explicit Kept(const std::string& path) : Mode(ModeOf(path)), Value(GetDosAttrib(path)), Mtime(MtimeOf(path)) {}
  bool operator==(const Kept&) const = default;
};

void PrintTo(const Kept& k, std::ostream* out) {
  *out << "mode " << std::oct << k.Mode << std::dec << " value " << k.Value.value_or("-") << " mtime " << k.Mtime;
}

class HostRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLO_DRIVE_Q", dir.Path().c_str(), 1);
    ResetRun();
    mkdir((dir / "other").c_str(), 0755);
    // What a swapped name may be made to name: a file outside the drive, a root-owned setuid
    // file outside it, and a file in another directory of the drive.
    WriteFile(outside / "secret");
    chmod((outside / "secret").c_str(), 0600);
    WriteFile(outside / "setuid");
    chmod((outside / "setuid").c_str(), 04755);
    SetDosAttrib(outside / "setuid", "0x20");
    WriteFile(dir / "other/x.txt");
    std::int64_t old = LocalTime(2001, 1, 1, 0, 0, 0);
    for (const std::string& path : {outside / "secret", outside / "setuid", dir / "other/x.txt"}) SetTimes(path, old, old);
  }
  void TearDown() override { unsetenv("QUILLO_DRIVE_Q"); }
  TempDir dir, outside;
};

TEST_F(HostRaceTest, ASwappedNameGetsNothingAndTheRunGoesOn) {
  struct Case {
    const char* Swap;
    std::string Target;  // what the swapped name names afterwards
    std::function<void(const std::string& name, const std::string& target)> Do;
  } cases[] = {
      {"a link out", outside / "secret",
       [](const std::string& n, const std::string& t) { ASSERT_EQ(unlink(n.c_str()) | symlink(t.c_str(), n.c_str()), 0); }},
      {"a link to a root-owned setuid file", outside / "setuid",
       [](const std::string& n, const std::string& t) { ASSERT_EQ(unlink(n.c_str()) | symlink(t.c_str(), n.c_str()), 0); }},
      {"a link inside the drive", dir / "other/x.txt",
       [](const std::string& n, const std::string&) { ASSERT_EQ(unlink(n.c_str()) | symlink("other/x.txt", n.c_str()), 0); }},
      {"a file of another directory moved in", dir / "a.txt",
       [this](const std::string& n, const std::string&) { ASSERT_EQ(rename((dir / "other/x.txt").c_str(), n.c_str()), 0); }},
      {"a directory", dir / "a.txt",
       [](const std::string& n, const std::string&) { ASSERT_EQ(unlink(n.c_str()) | mkdir(n.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Swap);
    for (const char* name : {"a.txt", "b.txt"}) WriteFile(dir / name);
    Kept next(dir / "b.txt");
    std::optional<Kept> target;
    ResetRun();
    SearchEntry entry;
    FindFirstEntry(T("Q:*.TXT"), 0x3F, entry);
    ASSERT_EQ(ToString(entry.Name), "A.TXT");
    auto [edit, open] = EditAndStamp("Q:A.TXT", [&] {
      c.Do(dir / "a.txt", c.Target);
      target.emplace(c.Target);
    });
    EXPECT_EQ(edit, 2);
    EXPECT_EQ(open, 2);
    EXPECT_EQ(Kept(c.Target), *target);
    // The run goes on: the next entry gets its edit and its stamp.
    FindNextEntry(entry);
    ASSERT_EQ(LastDosError, 0);
    ASSERT_EQ(ToString(entry.Name), "B.TXT");
    EXPECT_EQ(EditAndStamp("Q:B.TXT", [] {}), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
    EXPECT_EQ(GetDosAttrib(dir / "b.txt"), "0x22");
    EXPECT_NE(Kept(dir / "b.txt"), next);
    // Set the stage again.
    ASSERT_EQ(std::system(("rm -rf '" + dir / "a.txt" + "' '" + dir / "b.txt" + "'").c_str()), 0);
    if (access((dir / "other/x.txt").c_str(), F_OK) != 0) WriteFile(dir / "other/x.txt");
  }
}

// The same with names without a letter, from the working directory.
TEST_F(HostRaceTest, TheUnletteredDriveKeepsTheSameRule) {
  WriteFile(dir / "a.txt");
  Kept target(outside / "secret");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  ResetRun();
  auto [edit, open] = EditAndStamp("A.TXT", [&] {
    ASSERT_EQ(unlink((dir / "a.txt").c_str()), 0);
    ASSERT_EQ(symlink((outside / "secret").c_str(), (dir / "a.txt").c_str()), 0);
  });
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(edit, 2);
  EXPECT_EQ(open, 2);
  EXPECT_EQ(Kept(outside / "secret"), target);
}

// A directory swapped for a link out after its first entry: the rest of the search still
// reaches the entries it listed, never the outside directory's.
TEST_F(HostRaceTest, ASwappedDirectoryLeadsNowhereElse) {
  mkdir((dir / "sub").c_str(), 0755);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    WriteFile(dir / ("sub/" + std::string(name)));
    WriteFile(outside / name);
  }
  Kept b(outside / "b.txt"), c(outside / "c.txt");
  SearchEntry entry;
  std::vector<std::string> seen;
  bool swapped = false;
  for (FindFirstEntry(T("Q:\\SUB\\*.*"), 0x3F, entry); LastDosError == 0; FindNextEntry(entry)) {
    std::string name = ToString(entry.Name);
    seen.push_back(name);
    if (name == "." || name == "..") continue;
    EditAndStamp("Q:\\SUB\\" + name, [&] {
      if (swapped) return;
      ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "sub.old").c_str()), 0);
      ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "sub").c_str()), 0);
      swapped = true;
    });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "A.TXT", "B.TXT", "C.TXT"}));
  EXPECT_EQ(Kept(outside / "b.txt"), b);
  EXPECT_EQ(Kept(outside / "c.txt"), c);
  EXPECT_FALSE(GetDosAttrib(outside / "a.txt"));
}

}  // namespace
