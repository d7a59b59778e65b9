#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dos_rules.h"
#include "support.h"

using namespace quillo::platform;
using quillo::test::ToString;

namespace {

std::string Template(const DosName& name) { return std::string(name.begin(), name.end()); }

TEST(DosRulesTest, ComponentTemplates) {
  struct Case {
    std::string Text;
    DosError Error;
    std::string Name;
    bool Wild;
  } cases[] = {
      {"file.txt", Success, "FILE    TXT", false},
      {"*.*", Success, "???????????", true},
      {"*", Success, "????????   ", true},
      {"*.", Success, "????????   ", true},
      {"A*B.C", Success, "A???????C  ", true},
      {"FILE?.TXT", Success, "FILE?   TXT", true},
      {"LONGFILENAME.TEXT", Success, "LONGFILETEX", false},
      {"NOEXT", Success, "NOEXT      ", false},
      {"MY LABEL.123", Success, "MY LABEL123", false},
      {"\x82t\x82.txt", Success, "\x90T\x90     TXT", false},
      {".", Success, ".          ", false},
      {"..", Success, "..         ", false},
      {"A.B.C", PathNotFound, "", false},
      {"", PathNotFound, "", false},
      {"...", PathNotFound, "", false},
      {".TXT", PathNotFound, "", false},
      {"A+B", PathNotFound, "", false},
      {"A:B", PathNotFound, "", false},
      {"A/B", PathNotFound, "", false},
      {"A\x07", PathNotFound, "", false},
      {"A*|", PathNotFound, "", false},
  };
  for (const Case& c : cases) {
    Component component;
    EXPECT_EQ(ParseComponent(c.Text, component), c.Error) << c.Text;
    if (c.Error != Success) continue;
    EXPECT_EQ(Template(component.Name), c.Name) << c.Text;
    EXPECT_EQ(component.Wild, c.Wild) << c.Text;
  }
}

TEST(DosRulesTest, MatchingAndFormatting) {
  auto name = [](const std::string& text) {
    Component c;
    ParseComponent(text, c);
    return c.Name;
  };
  EXPECT_TRUE(MatchName(name("FILE?.TXT"), name("FILE.TXT")));
  EXPECT_TRUE(MatchName(name("FILE?.TXT"), name("FILE1.TXT")));
  EXPECT_FALSE(MatchName(name("FILE?.TXT"), name("FILE12.TXT")));
  EXPECT_TRUE(MatchName(name("*"), DotName()));
  EXPECT_TRUE(MatchName(name("*"), DotDotName()));
  EXPECT_TRUE(MatchName(name("*"), name("README")));
  EXPECT_FALSE(MatchName(name("*"), name("README.TXT")));
  EXPECT_TRUE(MatchName(name("*.*"), name("README.TXT")));

  EXPECT_EQ(ToString(FormatName(name("NOTES.TXT"))), "NOTES.TXT");
  EXPECT_EQ(ToString(FormatName(name("NOEXT"))), "NOEXT");
  EXPECT_EQ(ToString(FormatName(name("MY LABEL.123"))), "MY LABEL.123");
  EXPECT_EQ(ToString(FormatName(DotDotName())), "..");
}

TEST(DosRulesTest, NamesThatAddressOneEntry) {
  struct Case {
    std::string Raw;  // the 11 bytes of the entry
    bool Addressable;
  } cases[] = {
      {"NOTES   TXT", true},
      {"..         ", true},
      {"\xE5" "BC     TXT", true},     // bytes 80h-FFh are names
      {"X\x1B[2J   TXT", true},        // control codes are shown, not refused
      {"..\\HELLOTXT", false},
      {"SUB\\A   TXT", false},
      {"A/B     TXT", false},
      {"C:X     TXT", false},
      {"NOTES   TX:", false},
      {std::string("AB\0     TXT", 11), false},
      {std::string("NOTES   TX\0", 11), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.Raw.size(), 11u) << c.Raw;
    DosName name;
    std::copy(c.Raw.begin(), c.Raw.end(), name.begin());
    EXPECT_EQ(IsAddressableName(name), c.Addressable) << c.Raw;
  }
  // Each byte at each place: only the four delimiters make a name unaddressable.
  for (std::size_t at = 0; at < 11; ++at) {
    for (int code = 0; code < 256; ++code) {
      DosName name = BlankName();
      name[at] = static_cast<unsigned char>(code);
      bool delimiter = code == '\\' || code == '/' || code == ':' || code == 0;
      EXPECT_EQ(IsAddressableName(name), !delimiter) << at << " " << code;
    }
  }
}

TEST(DosRulesTest, MatchingIsByteByByteWithQuestionMarksForAnyByte) {
  auto reference = [](const DosName& pattern, const DosName& name) {
    for (std::size_t i = 0; i < 11; ++i)
      if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
  };
  // Every pattern byte against every name byte at each position, with "?" and a near miss.
  for (std::size_t at = 0; at < 11; ++at) {
    for (int p : {int('?'), int('A'), 0x3E, 0xBF, 0x00, 0x80, 0xFF}) {
      for (int n = 0; n < 256; ++n) {
        DosName pattern = BlankName(), name = BlankName();
        pattern[at] = static_cast<unsigned char>(p);
        name[at] = static_cast<unsigned char>(n);
        EXPECT_EQ(MatchName(pattern, name), reference(pattern, name)) << at << " " << p << " " << n;
        name[(at + 5) % 11] = 'Z';  // a mismatch elsewhere is never hidden
        EXPECT_EQ(MatchName(pattern, name), reference(pattern, name)) << at << " " << p << " " << n;
      }
    }
  }
}

TEST(DosRulesTest, PlainNamesAreExactlyThoseThatParseBackIntoThemselves) {
  auto roundTrips = [](const DosName& name) {
    ShortText text = FormatName(name);
    Component component;
    return ParseComponent(std::string_view(reinterpret_cast<const char*>(text.Chars), text.Length), component) ==
               Success &&
           component.Role == ComponentRole::Name && !component.Wild && component.Name == name;
  };
  const char* shapes[] = {"NOTES   TXT", "A          ", "ABCDEFGHIJK", "A B     C D", "X        AB"};
  for (const char* shape : shapes) {
    for (std::size_t at = 0; at < 11; ++at) {
      for (int code = 0; code < 256; ++code) {
        DosName name;
        std::memcpy(name.data(), shape, 11);
        name[at] = static_cast<unsigned char>(code);
        EXPECT_EQ(IsPlainName(name), roundTrips(name)) << shape << " byte " << at << " = " << code;
      }
    }
  }
  EXPECT_FALSE(IsPlainName(DotName()));
  EXPECT_FALSE(IsPlainName(BlankName()));
}

TEST(DosRulesTest, WritableWordsAndAdmission) {
  for (int word : {0x00, 0x01, 0x27, 0x20}) EXPECT_TRUE(IsWritableWord(static_cast<std::uint16_t>(word))) << word;
  for (int word : {0x08, 0x10, 0x30, 0x40, 0x80, 0x100}) EXPECT_FALSE(IsWritableWord(static_cast<std::uint16_t>(word))) << word;

  struct Case {
    std::uint16_t Mask;
    std::uint8_t Attribute;
    bool Admitted;
  } cases[] = {
      {0x3F, 0x00, true}, {0x3F, 0x27, true}, {0x3F, 0x10, true}, {0x3F, 0x08, true},
      {0x00, 0x21, true}, {0x00, 0x02, false}, {0x00, 0x04, false}, {0x00, 0x10, false},
      {0x00, 0x08, false}, {0x08, 0x00, false}, {0x08, 0x08, true}, {0x10, 0x10, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Admits(c.Mask, c.Attribute), c.Admitted) << c.Mask << "/" << int(c.Attribute);

  // A search may skip reading attributes exactly when every entry that is not a label passes.
  for (std::uint16_t mask = 0; mask <= 0x3F; ++mask) {
    bool all = true;
    for (int attribute = 0; attribute < 0x40; ++attribute)
      if (!(attribute & AttrVolume)) all = all && Admits(mask, static_cast<std::uint8_t>(attribute));
    EXPECT_EQ(AdmitsEveryFile(mask), all) << mask;
  }
}

}  // namespace
