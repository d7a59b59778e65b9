/*
 * Checks the DOS name and attribute rules directly on values, with no drive or medium behind them.
 * Typed text goes through ParseComponent into an 11-byte, blank-padded name (eight bytes of base,
 * three of extension), and that form feeds the matcher, the formatter and the name predicates.
 * Several rules are held twice: by a table of chosen cases, and by a sweep over byte values or
 * lengths against a plain restatement of the rule in the test itself. The tests share no state and
 * can run in any order.
 */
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

// Keeps the padding blanks and adds no dot, so a comparison also shows a byte that landed in the
// wrong field.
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
    // After a refused parse the component's fields are not compared, so the empty Name in those
    // rows expects nothing.
    if (c.Error != Success) continue;
    EXPECT_EQ(Template(component.Name), c.Name) << c.Text;
    EXPECT_EQ(component.Wild, c.Wild) << c.Text;
  }
}

// The matcher a search uses, on a pattern and a name as typed: both parsed into their 11-byte
// templates ("*" filling its field with "?"), as the file services parse them.
TEST(DosRulesTest, TheSearchMatcherFollowsTheWildcardRule) {
  // EXPECT is used because an ASSERT returns without a value and would not compile in a lambda
  // that returns a name. After a failed parse the test goes on.
  auto name = [](const std::string& text) {
    Component c;
    EXPECT_EQ(ParseComponent(text, c), Success) << text;
    return c.Name;
  };
  struct Case {
    const char* Pattern;
    const char* Name;
    bool Matches;
  } cases[] = {
      {"FILE?.TXT", "FILE.TXT", true},      // "?" matches the padding blank
      {"FILE?.TXT", "FILE1.TXT", true},
      {"FILE?.TXT", "FILE12.TXT", false},
      {"*", "README", true},
      {"*", "README.TXT", false},           // "*" alone leaves the extension blank
      {"*.*", "README.TXT", true},
      {"*.*", "README", true},
      {"*.TXT", "NOTES.TXT", true},
      {"*.TXT", "NOTES.TX", false},
      {"*.TXT", "NOTES.TXTX", true},        // the extension is cut to three when parsed
      {"NOTES.*", "NOTES", true},
      {"NOTES.*", "NOTE.TXT", false},
      {"N*.T*", "NOTES.TXT", true},
      {"N*.T*", "MOTES.TXT", false},
      {"A*B.TXT", "AXXB.TXT", true},        // what follows "*" in its field is never looked at
      {"???", "AB", true},
      {"???", "ABCD", false},
      {"????????.???", "LONGNAME.EXT", true},
      {"????????.???", "X", true},
      {"notes.txt", "NOTES.TXT", true},     // both upper-cased when parsed
      {"NOTES.TXT", "NOTES.TXT", true},
      {"NOTES.TXT", "NOTES.TXU", false},
      {"NOTES.TXT", "NOTES", false},
      {"A?C", "ABC", true},
      {"A?C", "ABD", false},
      {"?BC.?", "XBC.Y", true},
      {"?BC.?", "XBC.YZ", false},
  };
  // "FILE?.TXT" becomes "FILE?   TXT" and "FILE12.TXT" becomes "FILE12  TXT": the "?" takes the
  // "1", then the pattern's blank meets the "2" and the match fails.
  for (const Case& c : cases)
    EXPECT_EQ(Matches(PreparePattern(name(c.Pattern)), name(c.Name)), c.Matches) << c.Pattern << " " << c.Name;
  // The directory's own entries, "." and "..", are names like any other to a pattern.
  struct Dots {
    const char* Pattern;
    bool Dot, DotDot;
  } dots[] = {{"*", true, true}, {"*.*", true, true}, {"??", true, true}, {"?", true, false}, {"A*", false, false}};
  // "?" parses to one "?" and ten blanks, so it takes "." but fails on the second dot of "..",
  // where it has a blank.
  for (const Dots& d : dots) {
    EXPECT_EQ(Matches(PreparePattern(name(d.Pattern)), DotName()), d.Dot) << d.Pattern;
    EXPECT_EQ(Matches(PreparePattern(name(d.Pattern)), DotDotName()), d.DotDot) << d.Pattern;
  }
}

TEST(DosRulesTest, Formatting) {
  auto name = [](const std::string& text) {
    Component c;
    ParseComponent(text, c);
    return c.Name;
  };
  EXPECT_EQ(ToString(FormatName(name("NOTES.TXT"))), "NOTES.TXT");
  EXPECT_EQ(ToString(FormatName(name("NOEXT"))), "NOEXT");
  EXPECT_EQ(ToString(FormatName(name("MY LABEL.123"))), "MY LABEL.123");
  EXPECT_EQ(ToString(FormatName(DotDotName())), "..");
  // Every field length, with blanks inside the fields and bytes that look like blanks in part
  // (00h, A0h) at their ends, against the rule itself.
  auto reference = [](const DosName& n) {
    std::string base(n.begin(), n.begin() + 8), extension(n.begin() + 8, n.end());
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    return extension.empty() ? base : base + "." + extension;
  };
  for (std::size_t baseLength = 0; baseLength <= 8; ++baseLength) {
    for (std::size_t extensionLength = 0; extensionLength <= 3; ++extensionLength) {
      // Bytes 0 to 7 of a fill feed the base and 8 to 10 the extension. A length that ends on a
      // blank must format shorter: two bytes of "A C E G X Z" give "A". The third fill holds a
      // 00h, so it is copied by length, and a failure message prints it only up to there.
      for (const char* fill : {"ABCDEFGHXYZ", "A C E G X Z", "\xA0\x00\xA1\x01\x80\x7F\xFF\x21\x00\xA0\x01"}) {
        DosName n = BlankName();
        std::memcpy(n.data(), fill, baseLength);
        std::memcpy(n.data() + 8, fill + 8, extensionLength);
        ShortText text;
        text.Chars[8] = '#';  // what a text held before stays no part of the name
        FormatName(n, text);
        EXPECT_EQ(ToString(text), reference(n)) << baseLength << "." << extensionLength << " " << fill;
      }
    }
  }
}

TEST(DosRulesTest, NamesThatAddressOneEntry) {
  struct Case {
    // Rows with a 00h give their length, since a string built from a bare literal would end at
    // that byte. "\xE5" stands apart from "BC" because the hex escape would otherwise take B and C
    // as further digits.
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
    // Must stop the test before the copy: a longer row would write past the 11-byte name, and a
    // shorter one would leave bytes of it unset.
    ASSERT_EQ(c.Raw.size(), 11u) << c.Raw;
    DosName name;
    std::copy(c.Raw.begin(), c.Raw.end(), name.begin());
    EXPECT_EQ(IsAddressableName(name), c.Addressable) << c.Raw;
  }
  // Each byte at each place: only the four delimiters make a name unaddressable.
  for (std::size_t at = 0; at < 11; ++at) {
    // An int counter, because an unsigned char would wrap from 255 to 0 and the loop would not
    // end.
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
    // 3Eh and BFh each differ from "?" (3Fh) in a single bit, the lowest and the highest, so a
    // matcher that takes them for a wildcard is caught.
    for (int p : {int('?'), int('A'), 0x3E, 0xBF, 0x00, 0x80, 0xFF}) {
      for (int n = 0; n < 256; ++n) {
        DosName pattern = BlankName(), name = BlankName();
        pattern[at] = static_cast<unsigned char>(p);
        name[at] = static_cast<unsigned char>(n);
        EXPECT_EQ(Matches(PreparePattern(pattern), name), reference(pattern, name)) << at << " " << p << " " << n;
        // The second place is never the first, since adding 5 modulo 11 always moves it: 8 goes to
        // 2. The pattern is blank there, so "Z" must fail the match even when the byte at the
        // first place is "?".
        name[(at + 5) % 11] = 'Z';  // a mismatch elsewhere is never hidden
        EXPECT_EQ(Matches(PreparePattern(pattern), name), reference(pattern, name)) << at << " " << p << " " << n;
      }
    }
  }
}

TEST(DosRulesTest, PlainNamesAreExactlyThoseThatParseBackIntoThemselves) {
  // The text is passed with its length because the swept bytes include 00h. Comparing the names
  // catches bytes that parsing changes: "aOTES.TXT" parses, but comes back with "A". The role
  // check is needed because "." also parses with success and without a wildcard.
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
  // A blank name formats to empty text, which ParseComponent refuses.
  EXPECT_FALSE(IsPlainName(BlankName()));
}

TEST(DosRulesTest, WritableWordsAndAdmission) {
  for (int word : {0x00, 0x01, 0x27, 0x20}) EXPECT_TRUE(IsWritableWord(static_cast<std::uint16_t>(word))) << word;
  // 100h has a clear low byte, so it is refused only if the whole word is tested before any
  // narrowing to a byte.
  for (int word : {0x08, 0x10, 0x30, 0x40, 0x80, 0x100}) EXPECT_FALSE(IsWritableWord(static_cast<std::uint16_t>(word))) << word;

  // Bits 01h and 20h pass under a zero mask, while 02h, 04h and 10h do not. A mask of 08h alone
  // admits a label and refuses a plain file of attribute 00h, yet 3Fh admits both.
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
