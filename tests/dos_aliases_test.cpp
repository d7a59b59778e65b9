// Long names as DOS names: the 8.3 test, the parts of an alias, and the aliases of whole
// directories, checked against the plain one-number-at-a-time way of making them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dos_aliases.h"
#include "support.h"

using namespace quillo::platform;
using quillo::test::ToString;

namespace {

std::string Shown(const DosName& name) { return ToString(FormatName(name)); }

// The presented names of a directory, each with its host name.
std::vector<std::pair<std::string, std::string>> Presented(std::vector<std::string> hosts) {
  std::sort(hosts.begin(), hosts.end());
  std::vector<std::string_view> views(hosts.begin(), hosts.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const NamedEntry& e : NameDirectory(views)) out.emplace_back(Shown(e.Name), hosts[e.Host]);
  return out;
}

// Aliases made the plain way: each name tries one number after another until one is free.
std::map<std::string, std::string> PlainAliases(std::vector<std::string> hosts) {
  std::sort(hosts.begin(), hosts.end());
  std::set<std::string> taken;
  std::map<std::string, std::string> names;
  for (const std::string& host : hosts)
    if (auto name = ShortNameOf(host); name && taken.insert(Shown(*name)).second) names[host] = Shown(*name);
  std::map<std::string, std::uint32_t> last;
  for (const std::string& host : hosts) {
    if (names.count(host)) continue;
    AliasStem stem = AliasStemOf(host);
    std::uint32_t& number = last[stem.Base + "." + stem.Ext];
    while (!taken.insert(Shown(*AliasName(stem, ++number))).second) {}
    names[host] = Shown(*AliasName(stem, number));
  }
  return names;
}

TEST(DosAliasesTest, ShortNames) {
  struct Case {
    std::string Host, Name;  // Name empty: not an 8.3 name
  } cases[] = {
      {"notes.txt", "NOTES.TXT"}, {"README", "README"},   {"ab~1.t", "AB~1.T"},   {"a-b_c.$$$", "A-B_C.$$$"},
      {"FILE.", ""},              {".bashrc", ""},        {"a b.txt", ""},        {"abcdefghi", ""},
      {"a.b.c", ""},              {"abc.defg", ""},       {"a+b.c", ""},          {"", ""},
      {"x*.txt", ""},             {"tab\t.x", ""},
      {"abcdefgh.txt", "ABCDEFGH.TXT"}, {"a.b.", ""},   {"a..b", ""},           {".", ""},
      {"del\x7F.x", ""},          {"abcdefgh.", ""},   {"a~b~2", "A~B~2"},
      // Characters outside ASCII: a code page 437 glyph is that code, upper-cased as DOS does
      // (é is 82h, É 90h; ï has no capital there and is I); any other character makes no 8.3
      // name: one with no glyph (β, a smiley), a control code's glyph, a byte of no UTF-8.
      {"caf\xC3\xA9", "CAF\x90"},  {"CAF\xC3\x89.TXT", "CAF\x90.TXT"},  {"\xC3\xBCn\xC3\xAF.txt", "\x9ANI.TXT"},
      {"\xC2\xBD.txt", "\xAB.TXT"}, {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.\xC3\xA9\xC3\xA9\xC3\xA9", "\x90\x90\x90\x90\x90\x90\x90\x90.\x90\x90\x90"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},
      {"\xCE\xB2.txt", ""},       {"\xF0\x9F\x98\x80.txt", ""}, {"\xE2\x98\xBA.txt", ""}, {"caf\xE9.txt", ""},
      {"\xC0\xA9.txt", ""},
  };
  for (const Case& c : cases) {
    auto name = ShortNameOf(c.Host);
    EXPECT_EQ(name ? Shown(*name) : "", c.Name) << c.Host;
  }
}

TEST(DosAliasesTest, AliasParts) {
  struct Case {
    std::string Host, Base, Ext;
    std::uint32_t Number;
    std::string Alias;  // empty: none
  } cases[] = {
      {"my long name.txt", "MYLONG", "TXT", 1, "MYLONG~1.TXT"},
      {"archive.tar.gz", "ARCHIV", "GZ", 12, "ARCHI~12.GZ"},
      {".bashrc", "BASHRC", "", 1, "BASHRC~1"},
      {"a+b.c", "A_B", "C", 3, "A_B~3.C"},
      {"caf\xC3\xA9.text", "CAF\x90", "TEX", 1, "CAF\x90~1.TEX"},
      // One "_" for each character without a code page 437 glyph, however many bytes it takes.
      {"\xE6\x97\xA5\xE6\x9C\xAC long.txt", "__LONG", "TXT", 1, "__LONG~1.TXT"},
      {"\xF0\x9F\x98\x80 smile.t\xCE\xB2t", "_SMILE", "T_T", 2, "_SMILE~2.T_T"},
      {"caf\xE9 latin.txt", "CAF_LA", "TXT", 1, "CAF_LA~1.TXT"},
      {"x.y.zzzz", "XY", "ZZZ", 99999, "XY~99999.ZZZ"},
      {"x.y.zzzz", "XY", "ZZZ", 100000, "X~100000.ZZZ"},
      {"shared long base.txt", "SHARED", "TXT", 1234567, "~1234567.TXT"},
      {"shared long base.txt", "SHARED", "TXT", 10000000, ""},
      {"...", "", "", 1, "~1"},
      {"x\x1b[31m.txt", "X_31M", "TXT", 1, "X_31M~1.TXT"},
  };
  for (const Case& c : cases) {
    AliasStem stem = AliasStemOf(c.Host);
    EXPECT_EQ(stem.Base, c.Base) << c.Host;
    EXPECT_EQ(stem.Ext, c.Ext) << c.Host;
    auto alias = AliasName(stem, c.Number);
    EXPECT_EQ(alias ? Shown(*alias) : "", c.Alias) << c.Host << " " << c.Number;
  }
}

TEST(DosAliasesTest, Directories) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> Hosts;
    Pairs Expected;
  } cases[] = {
      // A case twin is aliased; the first in byte order keeps the plain name.
      {{"notes.txt", "NOTES.TXT", "archive.tar.gz", ".bashrc"},
       {{"ARCHIV~1.GZ", "archive.tar.gz"}, {"BASHRC~1", ".bashrc"}, {"NOTES.TXT", "NOTES.TXT"},
        {"NOTES~1.TXT", "notes.txt"}}},
      // A real file that looks like an alias keeps its name; the alias takes the next number.
      {{"MYLONG~1.TXT", "my long name.txt", "my long other.txt"},
       {{"MYLONG~1.TXT", "MYLONG~1.TXT"}, {"MYLONG~2.TXT", "my long name.txt"}, {"MYLONG~3.TXT", "my long other.txt"}}},
      // Presented in byte order of the shown names: "A" < "A.B" < "AB".
      {{"ab", "a.b", "a"}, {{"A", "a"}, {"A.B", "a.b"}, {"AB", "ab"}}},
      // Two stems that meet in a shorter head once the numbers have two digits.
      {{"abcdefgh 1", "abcdefgh 2", "abcdefgh 3", "abcdefgh 4", "abcdefgh 5", "abcdefgh 6", "abcdefgh 7",
        "abcdefgh 8", "abcdefgh 9", "abcdefgh a", "abcdexyz 1", "abcdexyz 2", "abcdexyz 3", "abcdexyz 4",
        "abcdexyz 5", "abcdexyz 6", "abcdexyz 7", "abcdexyz 8", "abcdexyz 9", "abcdexyz a"},
       {}},
  };
  for (const Case& c : cases) {
    Pairs got = Presented(c.Hosts);
    if (!c.Expected.empty()) {
      EXPECT_EQ(got, c.Expected);
    }
    std::map<std::string, std::string> plain = PlainAliases(c.Hosts);
    ASSERT_EQ(got.size(), plain.size());
    for (const auto& [shown, host] : got) EXPECT_EQ(shown, plain[host]) << host;
  }
  std::map<std::string, std::string> met;
  for (const auto& [shown, host] : Presented(cases[3].Hosts)) met[host] = shown;
  EXPECT_EQ(met["abcdexyz 9"], "ABCDEX~9");
  EXPECT_EQ(met["abcdefgh a"], "ABCDE~10");
  EXPECT_EQ(met["abcdexyz a"], "ABCDE~11");
}

// The names of a directory in the positions they came in, for a drive that keeps its medium's
// order: the same names NameDirectory presents.
TEST(DosAliasesTest, AliasDirectoryKeepsThePositions) {
  std::vector<std::string_view> names = {"README", "my long name.txt", "my long other.txt", "readme"};
  auto got = AliasDirectory(names);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Shown(*got[0]), "README");
  EXPECT_EQ(Shown(*got[1]), "MYLONG~1.TXT");
  EXPECT_EQ(Shown(*got[2]), "MYLONG~2.TXT");
  EXPECT_EQ(Shown(*got[3]), "README~1");
}

// Many stems that meet in ever shorter heads, as in bench/make_long_names: the same aliases
// as the plain way, each presented once.
TEST(DosAliasesTest, StemsThatMeetGetTheSameAliasesAsThePlainWay) {
  const std::string chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> hosts;
  for (int i = 0; i < 1296 * 12; ++i)
    hosts.push_back("shar" + std::string(1, chars[i % 1296 / 36]) + chars[i % 36] + " long name " +
                    std::to_string(i / 1296) + ".txt");
  hosts.push_back("SHAR~100.TXT");
  auto got = Presented(hosts);
  std::map<std::string, std::string> plain = PlainAliases(hosts);
  ASSERT_EQ(got.size(), hosts.size());
  std::set<std::string> distinct;
  for (const auto& [shown, host] : got) {
    EXPECT_EQ(shown, plain[host]) << host;
    distinct.insert(shown);
  }
  EXPECT_EQ(distinct.size(), hosts.size());
}

}  // namespace

namespace {

std::vector<std::string> Aliases(const std::vector<std::string>& hosts, const KnownNames& known) {
  std::vector<std::string_view> views(hosts.begin(), hosts.end());
  std::vector<std::string> out;
  for (const auto& name : AliasDirectory(views, known)) out.push_back(name ? Shown(*name) : "-");
  return out;
}

DosName Dos(const char* text) {
  auto name = ShortNameOf(text);
  return *name;
}

}  // namespace

TEST(DosAliasesTest, NamesThatShareAStemAreNumberedOldestFirst) {
  // In byte order; born: the second, the third, then the first (the last two at the same time,
  // told apart by the inode). A stem of its own is numbered without asking.
  std::vector<std::string> hosts = {"My Repo 1.txt", "My Repo 2.txt", "My Report.txt", "only one.txt"};
  std::vector<std::uint32_t> asked;
  KnownNames known;
  known.Birth = [&](std::uint32_t i) {
    asked.push_back(i);
    BirthKey keys[] = {{200, 9}, {200, 5}, {100, 1}, {0, 0}};
    return keys[i];
  };
  EXPECT_EQ(Aliases(hosts, known), (std::vector<std::string>{"MYREPO~3.TXT", "MYREPO~2.TXT", "MYREPO~1.TXT", "ONLYON~1.TXT"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 1, 2}));
  // Without the births: byte order, as before.
  EXPECT_EQ(Aliases(hosts, {}), (std::vector<std::string>{"MYREPO~1.TXT", "MYREPO~2.TXT", "MYREPO~3.TXT", "ONLYON~1.TXT"}));
}

TEST(DosAliasesTest, TheMediumsOwnShortNamesComeFirst) {
  std::vector<std::string> hosts = {"My Repo 1.txt", "My Report.txt", "myrepo~1.txt", "plain.txt"};
  struct Case {
    const char* Medium;
    std::vector<std::optional<DosName>> Kept;
    std::vector<std::string> Names;
  } cases[] = {
      // A FAT volume keeps an 8.3 name for every entry, and those are the names, also where a
      // damaged volume gives a plain name another entry's short name.
      {"FAT", {Dos("MYREPO~2.TXT"), Dos("MYREPO~1.TXT"), Dos("MYREPO~3.TXT"), Dos("PLAIN.TXT")},
       {"MYREPO~2.TXT", "MYREPO~1.TXT", "MYREPO~3.TXT", "PLAIN.TXT"}},
      // NTFS keeps DOS names only beside some long names, and anyone who may write the directory
      // may set one (ntfs-3g's system.ntfs_dos_name): one that is another entry's own 8.3 name
      // does not take that name from the entry, which DOS and Windows reach by it; it gets an
      // alias in its place. The other stored names come before the aliases.
      {"NTFS", {Dos("MYREPO~2.TXT"), Dos("MYREPO~1.TXT"), std::nullopt, std::nullopt},
       {"MYREPO~2.TXT", "MYREPO~3.TXT", "MYREPO~1.TXT", "PLAIN.TXT"}},
      {"NTFS, a plain name taken", {std::nullopt, Dos("PLAIN.TXT"), std::nullopt, std::nullopt},
       {"MYREPO~2.TXT", "MYREPO~3.TXT", "MYREPO~1.TXT", "PLAIN.TXT"}},
  };
  for (const Case& c : cases) {
    KnownNames known;
    known.Kept = c.Kept;
    EXPECT_EQ(Aliases(hosts, known), c.Names) << c.Medium;
  }
}
