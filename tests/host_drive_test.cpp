// The DOS file services over a host directory, called as the tool calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dos_files.h"
#include "test_hooks.h"
#include "support.h"

using namespace quillo::test;

namespace {

ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

struct Query {
  std::uint16_t Attributes;
  std::uint16_t Error;
};

Query Attributes(const std::string& name) {
  FileRecord file;
  BindFile(file, T(name));
  std::uint16_t word = ReadAttributes(file);
  return {word, LastDosError};
}

std::uint16_t SetAttributes(const std::string& name, std::uint16_t word) {
  FileRecord file;
  BindFile(file, T(name));
  WriteAttributes(file, word);
  return LastDosError;
}

struct Search {
  std::vector<std::string> Names;
  std::uint16_t Error;  // what ended the search
};

Search Find(const std::string& mask, std::uint16_t attributes = 0x3F) {
  Search search;
  SearchEntry entry;
  FindFirstEntry(T(mask), attributes, entry);
  while (LastDosError == 0) {
    search.Names.push_back(ToString(entry.Name));
    FindNextEntry(entry);
  }
  search.Error = LastDosError;
  return search;
}

using Names = std::vector<std::string>;

class HostDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLO_DRIVE_Q", dir.Path().c_str(), 1);
    unsetenv("QUILLO_DRIVE_U");
    ResetRun();
  }
  void TearDown() override { unsetenv("QUILLO_DRIVE_Q"); }
  TempDir dir;
};

TEST_F(HostDriveTest, NamesAliasesAndOrder) {
  for (const char* name : {"notes.txt", "NOTES.TXT", "my long name.txt", "archive.tar.gz", ".bashrc",
                           "a+b.c", "caf\xC3\xA9.txt", "FILE.", "x\x1b[31m.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"})
    WriteFile(dir / name, name);
  mkdir((dir / "Sub").c_str(), 0755);
  WriteFile(dir / "Sub/inner.dat");

  EXPECT_EQ(Find("Q:*.*").Names,
            (Names{"ARCHIV~1.GZ", "A_B~1.C", "BASHRC~1", "CAF\x90.TXT", "FILE~1", "MYLONG~1.TXT",
                   "NOTES.TXT", "NOTES~1.TXT", "SUB", "X_31M~1.TXT", "__~1.TXT"}));
  EXPECT_EQ(Find("Q:\\SUB\\*.*").Names, (Names{".", "..", "INNER.DAT"}));
  EXPECT_EQ(Find("q:\\sub\\*.*").Names, (Names{".", "..", "INNER.DAT"}));

  // Every service reaches the host file through its alias, and the same aliases come back.
  EXPECT_EQ(SetAttributes("Q:\\MYLONG~1.TXT", 0x22), 0);
  EXPECT_EQ(GetDosAttrib(dir / "my long name.txt"), "0x22");
  EXPECT_EQ(SetAttributes("Q:NOTES~1.TXT", 0x24), 0);
  EXPECT_EQ(GetDosAttrib(dir / "notes.txt"), "0x24");
  // "café.txt" is CAFÉ.TXT in code page 437, and "日本.txt" has one "_" for each character.
  EXPECT_EQ(SetAttributes("Q:\\caf\x82.txt", 0x21), 0);
  EXPECT_EQ(GetDosAttrib(dir / "caf\xC3\xA9.txt"), "0x21");
  EXPECT_EQ(SetAttributes("Q:__~1.TXT", 0x22), 0);
  EXPECT_EQ(GetDosAttrib(dir / "\xE6\x97\xA5\xE6\x9C\xAC.txt"), "0x22");
  EXPECT_FALSE(GetDosAttrib(dir / "NOTES.TXT"));
  ResetRun();
  EXPECT_EQ(Attributes("Q:MYLONG~1.TXT").Attributes, 0x22);
  EXPECT_EQ(Attributes("Q:\\.\\SUB\\..\\NOTES~1.TXT").Attributes, 0x24);
}

// The aliases names outside ASCII had before they were read in code page 437 (one "_" for each
// byte) still reach their files where no entry has that name now; they are never listed, and a
// search for one shows the file's name of today.
TEST_F(HostDriveTest, AFormerAliasStillReachesItsFileWhereNoOtherHasThatName) {
  WriteFile(dir / "caf\xC3\xA9.txt", "a");                  // CAFÉ.TXT, once CAF__~1.TXT
  WriteFile(dir / "r\xC3\xA9sum\xC3\xA9 long.doc", "b");   // RÉSUMÉ~1.DOC, once R__SUM~1.DOC
  WriteFile(dir / "\xC3\xBC.txt", "c");                      // Ü.TXT, once _~1.TXT ...
  WriteFile(dir / "_~1.TXT", "d");                            // ... which this file has now
  EXPECT_EQ(Find("Q:*.*").Names, (Names{"CAF\x90.TXT", "R\x90SUM\x90~1.DOC", "_~1.TXT", "\x9A.TXT"}));
  struct {
    const char* Typed;
    std::string Host;
  } cases[] = {
      {"Q:CAF__~1.TXT", "caf\xC3\xA9.txt"},
      {"Q:\\R__SUM~1.DOC", "r\xC3\xA9sum\xC3\xA9 long.doc"},
      {"Q:_~1.TXT", "_~1.TXT"},
  };
  std::uint8_t attribute = 0x21;
  for (const auto& c : cases) {
    EXPECT_EQ(SetAttributes(c.Typed, attribute), 0) << c.Typed;
    EXPECT_EQ(GetDosAttrib(dir / c.Host), attribute == 0x21 ? "0x21" : "0x22") << c.Typed;
    attribute = 0x22;
  }
  EXPECT_FALSE(GetDosAttrib(dir / "\xC3\xBC.txt"));
  // A search by a former name finds the file under its name of today; a wildcard never matches
  // a former name.
  EXPECT_EQ(Find("Q:CAF__~1.TXT").Names, (Names{"CAF\x90.TXT"}));
  EXPECT_EQ(Find("Q:CAF_*.*").Names, (Names{}));
}

TEST_F(HostDriveTest, AnAliasStaysWithTheFileThatHadIt) {
  // "My Repo 1.txt" comes first in byte order, but "My Report.txt" was there first: adding the
  // other must not move MYREPO~1.TXT to it.
  // The kernel stamps a birth with its coarse clock: the files are made a few ticks apart, so
  // that their inode numbers, which a freed inode can make any order, do not decide.
  auto tick = [] { usleep(30000); };
  WriteFile(dir / "My Report.txt");
  EXPECT_EQ(Find("Q:MYREPO*.*").Names, (Names{"MYREPO~1.TXT"}));
  tick();
  WriteFile(dir / "My Repo 1.txt");
  tick();
  WriteFile(dir / "My Repo 2.txt");
  ResetRun();
  EXPECT_EQ(Find("Q:MYREPO*.*").Names, (Names{"MYREPO~1.TXT", "MYREPO~2.TXT", "MYREPO~3.TXT"}));
  EXPECT_EQ(SetAttributes("Q:MYREPO~1.TXT", 0x22), 0);
  EXPECT_EQ(SetAttributes("Q:MYREPO~2.TXT", 0x24), 0);
  EXPECT_EQ(SetAttributes("Q:MYREPO~3.TXT", 0x26), 0);
  EXPECT_EQ(GetDosAttrib(dir / "My Report.txt"), "0x22");
  EXPECT_EQ(GetDosAttrib(dir / "My Repo 1.txt"), "0x24");
  EXPECT_EQ(GetDosAttrib(dir / "My Repo 2.txt"), "0x26");
}

TEST_F(HostDriveTest, Wildcards) {
  for (const char* name : {"file.txt", "file1.txt", "file12.txt", "readme", "a.c", "abc.c"})
    WriteFile(dir / name);
  mkdir((dir / "d").c_str(), 0755);
  EXPECT_EQ(Find("Q:FILE?.TXT").Names, (Names{"FILE.TXT", "FILE1.TXT"}));
  EXPECT_EQ(Find("Q:*").Names, (Names{"D", "README"}));
  EXPECT_EQ(Find("Q:D\\*").Names, (Names{".", ".."}));
  EXPECT_EQ(Find("Q:A*X.C").Names, (Names{"A.C", "ABC.C"}));
  EXPECT_EQ(Find("Q:*.").Names, (Names{"D", "README"}));
  EXPECT_EQ(Find("Q:FILE12.TXTXX").Names, (Names{"FILE12.TXT"}));  // cut to 8.3
}

TEST_F(HostDriveTest, ErrorCodes) {
  WriteFile(dir / "file.txt");
  mkdir((dir / "sub").c_str(), 0755);
  std::string longName = "Q:\\" + std::string(72, 'A') + "\\B.TXT";  // 81 characters

  struct SearchCase {
    std::string Mask;
    std::uint16_t Error;
  } searches[] = {
      {"Q:\\NODIR\\*.*", 3}, {"Q:*.XYZ", 18},  {"U:*.*", 3},        {"Q:A.B.C", 3},
      {"Q:S*\\*.*", 3},      {"Q:\\", 18},     {"Q:FILE.TXT\\*.*", 3}, {longName, 3},
      {"Q:..\\*.*", 3},      {"Q:SUB\\..\\..\\*.*", 3}, {"1:*.*", 3},
  };
  for (const SearchCase& c : searches) {
    Search search = Find(c.Mask);
    EXPECT_TRUE(search.Names.empty()) << c.Mask;
    EXPECT_EQ(search.Error, c.Error) << c.Mask;
  }

  struct QueryCase {
    std::string Name;
    std::uint16_t Attributes, Error;
  } queries[] = {
      {"Q:FILE.TXT", 0x20, 0},   {"Q:*.TXT", 0, 3},        {"Q:NOFILE.TXT", 0, 2},
      {"Q:\\NODIR\\F.TXT", 0, 3}, {"Q:\\", 0x10, 0},         {"Q:SUB", 0x10, 0},
      {"Q:SUB\\.", 0x10, 0},      {"Q:SUB\\..", 0x10, 0},    {"Q:..", 0, 3},
      {"Q:.", 0x10, 0},           {"U:FILE.TXT", 0, 3},      {"Q:" + std::string(78, 'A'), 0, 3},
      {"Q:NODIR\\..\\FILE.TXT", 0x20, 0},
  };
  for (const QueryCase& c : queries) {
    Query q = Attributes(c.Name);
    EXPECT_EQ(q.Error, c.Error) << c.Name;
    EXPECT_EQ(q.Attributes, c.Attributes) << c.Name;
  }

  // A word with a bit outside 0x27 is refused before the name is looked at.
  for (std::uint16_t word : {std::uint16_t{0x30}, std::uint16_t{0x08}, std::uint16_t{0x40}, std::uint16_t{0x121}}) {
    EXPECT_EQ(SetAttributes("Q:FILE.TXT", word), 5) << word;
    EXPECT_EQ(SetAttributes("Q:NOFILE.TXT", word), 5) << word;
  }
  EXPECT_EQ(SetAttributes("Q:\\", 0x00), 5);
  EXPECT_EQ(SetAttributes("Q:NOFILE.TXT", 0x20), 2);
  EXPECT_FALSE(GetDosAttrib(dir / "file.txt"));

  // A name longer than a file record holds is never cut: cut to 79 characters this one would
  // address SUB\ABCDEFGH, another file.
  WriteFile(dir / "sub/abcdefgh");
  std::string name = "Q:\\SUB\\";
  for (int i = 0; i < 32; ++i) name += ".\\";
  name += "ABCDEFGH.TXT";
  ASSERT_EQ(name.size(), 83u);
  ASSERT_EQ(Attributes(name.substr(0, 79)).Error, 0);
  EXPECT_EQ(Attributes(name).Error, 3);
  EXPECT_EQ(SetAttributes(name, 0x21), 3);
  EXPECT_FALSE(GetDosAttrib(dir / "sub/abcdefgh"));
}

TEST_F(HostDriveTest, OpenRules) {
  WriteFile(dir / "file.txt");
  WriteFile(dir / "ro.txt");
  chmod((dir / "ro.txt").c_str(), 0444);
  WriteFile(dir / "flagged.txt");
  SetDosAttrib(dir / "flagged.txt", "0x21");
  mkdir((dir / "sub").c_str(), 0755);
  struct Case {
    std::string Name;
    std::uint16_t Error;
  } cases[] = {{"Q:FILE.TXT", 0}, {"Q:RO.TXT", 5}, {"Q:FLAGGED.TXT", 5}, {"Q:SUB", 5},
               {"Q:SUB\\.", 5},   {"Q:\\", 5},     {"Q:NONE.TXT", 2},    {"Q:*.TXT", 3}};
  for (const Case& c : cases) {
    FileRecord file;
    BindFile(file, T(c.Name));
    OpenForUpdate(file);
    EXPECT_EQ(LastDosError, c.Error) << c.Name;
    EXPECT_EQ(file.IsOpen, c.Error == 0) << c.Name;
    if (file.IsOpen) CloseFile(file);
    EXPECT_FALSE(file.IsOpen);
  }
  FileRecord closed;
  BindFile(closed, T("Q:FILE.TXT"));
  EXPECT_EQ(ReadStamp(closed), 0u);
  EXPECT_NE(LastDosError, 0);
}

TEST_F(HostDriveTest, DosAttribForms) {
  // Samba 4 blob, version 4: empty hex string, attribute at offset 12, times behind it.
  std::string v4("\0\0\x04\0\x04\0\0\0\x01\0\0\0\x22\0\0\0" "CREATETIMEITIME!", 32);
  // Samba 3 blob, version 3: hex string "0x20", padding, attribute behind valid_flags.
  std::string v3("0x20\0\0\x03\0\x03\0\0\0\x01\0\0\0\x20\0\0\0" "EA__SIZE____ALLOC___CTIME___MTIME___", 56);
  struct Case {
    std::string Name;
    std::string Value;  // empty: none
    bool Directory;
    std::uint16_t Read;
  } cases[] = {
      {"text.txt", "0x22", false, 0x22},     {"nul.txt", std::string("0x6\0", 4), false, 0x06},
      {"dir", "0x12", true, 0x12},           {"v4.txt", v4, false, 0x22},
      {"v3.txt", v3, false, 0x20},           {"plain.txt", "", false, 0x20},
      {"plaindir", "", true, 0x10},
      {"junk.txt", "garbage", false, 0x20},
  };
  for (const Case& c : cases) {
    if (c.Directory) mkdir((dir / c.Name).c_str(), 0755);
    else WriteFile(dir / c.Name);
    if (!c.Value.empty()) SetDosAttrib(dir / c.Name, c.Value);
  }
  for (const Case& c : cases) {
    Query q = Attributes("Q:" + c.Name);
    EXPECT_EQ(q.Error, 0) << c.Name;
    EXPECT_EQ(q.Attributes, c.Read) << c.Name;
  }
  // A dot name is hidden by default; it shows under its alias, and is queried that way.
  WriteFile(dir / ".dot");
  ResetRun();
  EXPECT_EQ(Attributes("Q:DOT~1").Attributes, 0x22);

  // Blobs are patched in place: every byte but the attribute stays.
  EXPECT_EQ(SetAttributes("Q:V4.TXT", 0x21), 0);
  std::string patched = v4;
  patched[12] = 0x21;
  EXPECT_EQ(GetDosAttrib(dir / "v4.txt"), patched);
  EXPECT_EQ(SetAttributes("Q:V3.TXT", 0x07), 0);
  std::string rebuilt("0x7\0\x03\0\x03\0\x01\0\0\0\x07\0\0\0" "EA__SIZE____ALLOC___CTIME___MTIME___", 52);
  EXPECT_EQ(GetDosAttrib(dir / "v3.txt"), rebuilt);
  EXPECT_EQ(Attributes("Q:V3.TXT").Attributes, 0x07);
  // Text keeps the bits that are not DOS's (the directory bit).
  EXPECT_EQ(SetAttributes("Q:TEXT.TXT", 0x00), 0);
  EXPECT_EQ(GetDosAttrib(dir / "text.txt"), "0x0");
  EXPECT_EQ(SetAttributes("Q:PLAIN.TXT", 0x24), 0);
  EXPECT_EQ(GetDosAttrib(dir / "plain.txt"), "0x24");
  // A value of neither form is left alone, and the write fails.
  EXPECT_EQ(SetAttributes("Q:JUNK.TXT", 0x22), 5);
  EXPECT_EQ(GetDosAttrib(dir / "junk.txt"), "garbage");
  // Writing back what is there stores nothing.
  EXPECT_EQ(SetAttributes("Q:DOT~1", 0x22), 0);
  EXPECT_FALSE(GetDosAttrib(dir / ".dot"));
}

TEST_F(HostDriveTest, ReadOnlyIsAlsoTheWritePermission) {
  WriteFile(dir / "file.txt");
  chmod((dir / "file.txt").c_str(), 0664);
  mkdir((dir / "sub").c_str(), 0755);

  // A change of read-only goes into the permissions and into the value, which is what a Samba
  // server reads it from.
  EXPECT_EQ(SetAttributes("Q:FILE.TXT", 0x21), 0);
  EXPECT_EQ(ModeOf(dir / "file.txt"), 0444u);
  EXPECT_EQ(GetDosAttrib(dir / "file.txt"), "0x21");
  EXPECT_EQ(Attributes("Q:FILE.TXT").Attributes, 0x21);
  EXPECT_EQ(SetAttributes("Q:FILE.TXT", 0x20), 0);
  EXPECT_EQ(ModeOf(dir / "file.txt"), 0644u);
  EXPECT_EQ(GetDosAttrib(dir / "file.txt"), "0x20");
  EXPECT_EQ(SetAttributes("Q:FILE.TXT", 0x05), 0);
  EXPECT_EQ(ModeOf(dir / "file.txt"), 0444u);
  EXPECT_EQ(GetDosAttrib(dir / "file.txt"), "0x5");
  EXPECT_EQ(SetAttributes("Q:FILE.TXT", 0x20), 0);
  EXPECT_EQ(ModeOf(dir / "file.txt"), 0644u);
  EXPECT_EQ(GetDosAttrib(dir / "file.txt"), "0x20");

  // A file without owner write reads as read-only, and clearing it gives the owner write.
  chmod((dir / "file.txt").c_str(), 0440);
  EXPECT_EQ(Attributes("Q:FILE.TXT").Attributes, 0x21);
  EXPECT_EQ(SetAttributes("Q:FILE.TXT", 0x20), 0);
  EXPECT_EQ(ModeOf(dir / "file.txt"), 0640u);

  // A directory's read-only bit lives only in the extended attribute.
  EXPECT_EQ(SetAttributes("Q:SUB", 0x01), 0);
  EXPECT_EQ(ModeOf(dir / "sub"), 0755u);
  EXPECT_EQ(GetDosAttrib(dir / "sub"), "0x11");
  EXPECT_EQ(Attributes("Q:SUB").Attributes, 0x11);
}

TEST_F(HostDriveTest, Stamps) {
  setenv("TZ", "XST5", 1);  // five hours behind UTC, no daylight saving
  tzset();
  WriteFile(dir / "file.txt");
  WriteFile(dir / "old.txt");
  WriteFile(dir / "late.txt");
  std::int64_t atime = LocalTime(2001, 2, 3, 4, 5, 6);
  SetTimes(dir / "file.txt", atime, LocalTime(1990, 12, 25, 13, 45, 31));
  SetTimes(dir / "old.txt", atime, LocalTime(1975, 6, 1, 12, 0, 0));
  SetTimes(dir / "late.txt", atime, LocalTime(2110, 1, 1, 0, 0, 0));

  auto stampOf = [](const std::string& name) {
    FileRecord file;
    BindFile(file, T(name));
    OpenForUpdate(file);
    PackedStamp stamp = ReadStamp(file);
    CloseFile(file);
    return stamp;
  };
  // 1990-12-25 13:45:30 local: seconds floored to even.
  EXPECT_EQ(stampOf("Q:FILE.TXT"), (10u << 9 | 12u << 5 | 25u) << 16 | (13u << 11 | 45u << 5 | 15u));
  EXPECT_EQ(stampOf("Q:OLD.TXT"), (0u << 9 | 1u << 5 | 1u) << 16);
  EXPECT_EQ(stampOf("Q:LATE.TXT"), (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u));

  FileRecord file;
  BindFile(file, T("Q:FILE.TXT"));
  OpenForUpdate(file);
  WriteStamp(file, (18u << 9 | 2u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u));
  EXPECT_EQ(LastDosError, 0);
  CloseFile(file);
  // 2/31/1998 is no calendar day: the host time is 3 March.
  EXPECT_EQ(MtimeOf(dir / "file.txt"), LocalTime(1998, 3, 3, 23, 59, 58));
  EXPECT_EQ(AtimeOf(dir / "file.txt"), atime);
  unsetenv("TZ");
  tzset();
}

TEST_F(HostDriveTest, SearchWorksFromASnapshot) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(dir / name);
  SearchEntry entry;
  FindFirstEntry(T("Q:*.TXT"), 0x3F, entry);
  ASSERT_EQ(LastDosError, 0);
  EXPECT_EQ(ToString(entry.Name), "A.TXT");
  // Changes during the loop neither bring an entry back nor skip one.
  EXPECT_EQ(SetAttributes("Q:A.TXT", 0x01), 0);
  rename((dir / "a.txt").c_str(), (dir / "d.txt").c_str());
  WriteFile(dir / "aa.txt");
  std::vector<std::string> rest;
  for (FindNextEntry(entry); LastDosError == 0; FindNextEntry(entry)) rest.push_back(ToString(entry.Name));
  EXPECT_EQ(rest, (Names{"B.TXT", "C.TXT"}));
  EXPECT_EQ(LastDosError, 18);
}

// What the driver does with one entry, with the entry changed by someone else between the
// search and the edit.
TEST_F(HostDriveTest, EntriesChangedBetweenSearchAndEdit) {
  setenv("TZ", "UTC0", 1);
  tzset();
  std::int64_t before = LocalTime(2005, 6, 7, 8, 9, 10);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    WriteFile(dir / name);
    SetTimes(dir / name, before, before);
  }
  SearchEntry entry;
  FindFirstEntry(T("Q:*.TXT"), 0x3F, entry);
  unlink((dir / "a.txt").c_str());
  rename((dir / "b.txt").c_str(), (dir / "e.txt").c_str());
  chmod((dir / "c.txt").c_str(), 0444);
  std::vector<std::string> seen;
  for (; LastDosError == 0; FindNextEntry(entry)) {
    std::string name = ToString(entry.Name);
    seen.push_back(name);
    FileRecord file;
    BindFile(file, T("Q:" + name));
    std::uint16_t word = ReadAttributes(file);
    if (LastDosError == 0) WriteAttributes(file, static_cast<std::uint16_t>(word | 0x02));
    OpenForUpdate(file);
    if (LastDosError == 0) {
      WriteStamp(file, (10u << 9 | 1u << 5 | 1u) << 16);
      CloseFile(file);
    }
  }
  // The search returns what the directory held; the query of a gone entry fails, so it gets
  // no edit and no stamp.
  EXPECT_EQ(seen, (Names{"A.TXT", "B.TXT", "C.TXT", "D.TXT"}));
  EXPECT_FALSE(GetDosAttrib(dir / "e.txt"));
  EXPECT_EQ(MtimeOf(dir / "e.txt"), before);
  EXPECT_EQ(GetDosAttrib(dir / "c.txt"), "0x23");  // hidden set, read-only kept
  EXPECT_EQ(MtimeOf(dir / "c.txt"), before);       // and so no new stamp
  EXPECT_EQ(GetDosAttrib(dir / "d.txt"), "0x22");
  EXPECT_EQ(MtimeOf(dir / "d.txt"), LocalTime(1990, 1, 1, 0, 0, 0));
  unsetenv("TZ");
  tzset();
}

TEST_F(HostDriveTest, SearchStateOfAnotherRunEndsTheSearch) {
  WriteFile(dir / "a.txt");
  SearchEntry entry;
  FindFirstEntry(T("Q:*.TXT"), 0x3F, entry);
  ASSERT_EQ(LastDosError, 0);
  std::uint32_t farAway = 0x7FFFFFFF;
  std::memcpy(entry.SearchState + 1, &farAway, 4);  // a directory number no drive has
  FindNextEntry(entry);
  EXPECT_EQ(LastDosError, 18);
}

TEST_F(HostDriveTest, AttributeMaskAdmission) {
  WriteFile(dir / "plain.txt");
  WriteFile(dir / "hidden.txt");
  SetDosAttrib(dir / "hidden.txt", "0x22");
  WriteFile(dir / "system.txt");
  SetDosAttrib(dir / "system.txt", "0x24");
  mkdir((dir / "sub.txt").c_str(), 0755);
  EXPECT_EQ(Find("Q:*.TXT", 0x3F).Names, (Names{"HIDDEN.TXT", "PLAIN.TXT", "SUB.TXT", "SYSTEM.TXT"}));
  EXPECT_EQ(Find("Q:*.TXT", 0x00).Names, (Names{"PLAIN.TXT"}));
  EXPECT_EQ(Find("Q:*.TXT", 0x10).Names, (Names{"PLAIN.TXT", "SUB.TXT"}));
  EXPECT_EQ(Find("Q:*.TXT", 0x08).Error, 18);
}

TEST_F(HostDriveTest, NoNameLeavesAMappedDrive) {
  TempDir outside;
  WriteFile(outside / "secret.txt");
  mkdir((dir / "sub").c_str(), 0755);
  WriteFile(dir / "sub/in.txt");
  ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "out").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret.txt").c_str(), (dir / "leak.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir / "sub/in.txt").c_str(), (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling.txt").c_str()), 0);
  EXPECT_EQ(Find("Q:*.*").Names, (Names{"LINK.TXT", "SUB"}));
  EXPECT_EQ(Attributes("Q:OUT").Error, 2);
  EXPECT_EQ(Find("Q:OUT\\*.*").Error, 3);
  EXPECT_EQ(Find("Q:\\..\\*.*").Error, 3);
  EXPECT_EQ(Find("Q:SUB\\..\\..\\*.*").Error, 3);
  EXPECT_EQ(SetAttributes("Q:LEAK.TXT", 0x01), 2);
  EXPECT_FALSE(GetDosAttrib(outside / "secret.txt"));
}

TEST_F(HostDriveTest, UnletteredNamesStartInTheWorkingDirectory) {
  mkdir((dir / "sub").c_str(), 0755);
  WriteFile(dir / "sub/f.txt");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir((dir / "sub").c_str()), 0);
  ResetRun();
  EXPECT_EQ(Find("*.*").Names, (Names{".", "..", "F.TXT"}));
  EXPECT_EQ(Attributes("F.TXT").Attributes, 0x20);
  EXPECT_EQ(Attributes("..\\SUB\\F.TXT").Attributes, 0x20);
  EXPECT_EQ(Attributes(".").Attributes, 0x10);
  EXPECT_EQ(Attributes("\\").Attributes, 0x10);
  Search root = Find("\\*.*");
  EXPECT_EQ(root.Error, 18);
  ASSERT_FALSE(root.Names.empty());
  EXPECT_NE(root.Names[0], ".");  // the host root is a root
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace

namespace {

TEST_F(HostDriveTest, ModeBitsThatReadOnlyDoesNotOwnStay) {
  struct Case {
    mode_t Mode;
    std::string Value;  // empty: none
    std::uint16_t Word;
    mode_t After;
    std::string ValueAfter;
  } cases[] = {
      {0464, "", 0x23, 0464, "0x23"},     {0644, "0x21", 0x23, 0644, "0x23"}, {0640, "", 0x21, 0440, "0x21"},
      {0440, "", 0x20, 0640, "0x20"},     {04755, "", 0x21, 04555, "0x21"},  {04555, "", 0x20, 04755, "0x20"},
      {02770, "", 0x27, 02550, "0x27"},   {0751, "0x20", 0x21, 0551, "0x21"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++) + ".txt";
    WriteFile(dir / name);
    chmod((dir / name).c_str(), c.Mode);
    if (!c.Value.empty()) SetDosAttrib(dir / name, c.Value);
    ResetRun();
    EXPECT_EQ(SetAttributes("Q:" + name, c.Word), 0) << std::oct << c.Mode;
    EXPECT_EQ(ModeOf(dir / name), c.After) << std::oct << c.Mode;
    EXPECT_EQ(GetDosAttrib(dir / name).value_or(""), c.ValueAfter) << std::oct << c.Mode;
    EXPECT_EQ(Attributes("Q:" + name).Attributes, c.Word) << std::oct << c.Mode;
  }
}

TEST_F(HostDriveTest, LongAndDamagedValuesKeepEveryByte) {
  // Samba's version 4 blob with its times and 240 bytes more behind them.
  std::string blob("\0\0\x04\0\x04\0\0\0\x01\0\0\0\x20\0\0\0CREATIONTIME", 28);
  for (int i = 28; i < 272; ++i) blob.push_back(static_cast<char>(i * 3));
  std::string garbage;
  for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<char>(i * 13 + 7));
  WriteFile(dir / "blob.txt");
  SetDosAttrib(dir / "blob.txt", blob);
  WriteFile(dir / "junk.txt");
  SetDosAttrib(dir / "junk.txt", garbage);

  EXPECT_EQ(Attributes("Q:BLOB.TXT").Attributes, 0x20);
  EXPECT_EQ(SetAttributes("Q:BLOB.TXT", 0x26), 0);
  std::string patched = blob;
  patched[12] = 0x26;
  EXPECT_EQ(GetDosAttrib(dir / "blob.txt"), patched);
  EXPECT_EQ(Attributes("Q:BLOB.TXT").Attributes, 0x26);

  // Neither form: the defaults are shown, and a write that would need a value fails.
  EXPECT_EQ(Attributes("Q:JUNK.TXT").Attributes, 0x20);
  EXPECT_EQ(SetAttributes("Q:JUNK.TXT", 0x22), 5);
  EXPECT_EQ(GetDosAttrib(dir / "junk.txt"), garbage);
}

}  // namespace
