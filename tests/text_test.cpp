/*
 * Checks the text helpers against fixed tables of input and expected result. Inputs usually start
 * as std::string, go through T into the length-counted ShortText that the helpers take, and come
 * back through ToString for comparison, so a mismatch prints readable text. Where only size
 * matters, the tests read Length directly. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "text.h"

using quillo::test::ToString;

namespace {

// Passes the size along with the pointer, so a zero byte inside the string counts as text instead
// of ending it.
ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

TEST(ShortTextTest, AssignJoinAndPieceCutAtTheirLimits) {
  EXPECT_EQ(T(std::string(300, 'x')).Length, 255);
  EXPECT_EQ(Join(T(std::string(200, 'a')), T(std::string(100, 'b'))).Length, 255);
  // Positions count from 1. A start of 0 acts as 1 without shortening the count, a count past the
  // end stops at the end, and a start past the end or a negative count gives empty text.
  EXPECT_EQ(ToString(Piece(T("ABCDEF"), 0, 2)), "AB");
  EXPECT_EQ(ToString(Piece(T("ABCDEF"), 5, 10)), "EF");
  EXPECT_EQ(ToString(Piece(T("ABCDEF"), 7, 1)), "");
  EXPECT_EQ(ToString(Piece(T("ABCDEF"), 2, -1)), "");
  // The result is a 1-based position, which leaves 0 free to mean not found.
  EXPECT_EQ(FindChar(T("A.B.C"), '.'), 2);
  EXPECT_EQ(FindChar(T(""), '.'), 0);
}

// Bytes 0x00 to 0x20 are what goes from the ends; 0x7F and 0xFF stay. The literals are split after
// \xFF because a hex escape would otherwise swallow the following A as another digit.
TEST(StripBlanksTest, DropsControlsAndBlanksAtTheEndsOnly) {
  struct Case {
    std::string In, Out;
  } cases[] = {
      {std::string(" \t\0 ", 4), ""},
      {"  A B  ", "A B"},
      {"\xFF" "A\x7F", "\xFF" "A\x7F"},
      {"\x01\x1F" "X\x20\x0A", "X"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(StripBlanks(T(c.In))), c.Out) << c.In;
}

// Words count from 1, and a run of delimiters separates like a single one: "/12//25/" has "12" as
// word 1, "25" as word 2 and nothing as word 3. Blanks outside the set belong to the word.
TEST(NthWordTest, WordsBetweenDelimiters) {
  struct Case {
    std::string Text;
    int N;
    const char* Set;
    std::string Word;
  } cases[] = {
      {"12/25/90", 1, "-/", "12"},   {"12/25/90", 2, "-/", "25"},   {"12/25/90", 3, "-/", "90"},
      {"12/25/90", 4, "-/", ""},     {"12/25/90", 0, "-/", ""},     {"12-25/90", 2, "-/", "25"},
      {"12/25", 3, "-/", ""},        {"/12//25/", 1, "-/", "12"},   {"/12//25/", 2, "-/", "25"},
      {"/12//25/", 3, "-/", ""},     {"12 /25/ 90", 1, "-/", "12 "}, {"12 /25/ 90", 3, "-/", " 90"},
      {"12:30", 3, ":", ""},         {"12::30", 2, ":", "30"},      {"", 1, "-/", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToString(NthWord(static_cast<std::uint8_t>(c.N), T(c.Text), MakeCharSet(c.Set))), c.Word)
        << c.Text << " word " << c.N;
}

TEST(NthWordTest, ExactAtFullLength) {
  std::string text(254, 'a');
  text += "/b";  // 256 characters cut to 255: "/" is the last one kept
  EXPECT_EQ(NthWord(1, T(text), MakeCharSet("/")).Length, 254);
  EXPECT_EQ(NthWord(2, T(text), MakeCharSet("/")).Length, 0);
  // With no delimiter at all, the word must end at the length limit; the position after it, 256,
  // no longer fits in a byte.
  std::string full(255, 'z');
  EXPECT_EQ(NthWord(1, T(full), MakeCharSet("/")).Length, 255);
}

// On success Output is the low 16 bits of a 32-bit value, so "65536" gives 0 and "-2147483647"
// (0x80000001) gives 1. On failure it is the 1-based position where reading stopped: 2 for "1A",
// and one past the end for "+". Trailing blanks go first, which is why "  " fails at 1 and not at
// 3.
TEST(TextToWordTest, ConversionTable) {
  struct Case {
    std::string Text;
    bool Result;
    std::uint16_t Output;
  } cases[] = {
      {"", false, 1},          {"  ", false, 1},         {"12", true, 12},
      {"12  ", true, 12},      {"  12", true, 12},       {"12\t", false, 3},
      {"1A", false, 2},        {"A", false, 1},          {"+", false, 2},
      {"+5", true, 5},         {"-1", true, 65535},      {"--1", false, 2},
      {"1 2", false, 2},       {" + 5", false, 3},       {"007", true, 7},
      {"$ff", true, 255},      {"$", false, 2},          {"$1G", false, 3},
      {"$FFFFFFFF", true, 65535}, {"$100000000", false, 10}, {"65536", true, 0},
      {"2147483647", true, 65535}, {"2147483648", false, 10}, {"-2147483647", true, 1},
      {"-2147483648", false, 11}, {"$C", true, 12},      {"0x10", false, 2},
  };
  for (const Case& c : cases) {
    // No row expects 9999, so a call that fails without storing a position shows up.
    std::uint16_t value = 9999;
    EXPECT_EQ(TextToWord(T(c.Text), value), c.Result) << c.Text;
    EXPECT_EQ(value, c.Output) << c.Text;
  }
}

// Backslash, colon and the zero byte end the path part, while "/" does not. The tail is cut to 64
// characters.
TEST(PathTailTest, NameBehindTheLastDelimiter) {
  struct Case {
    std::string Path, Tail;
  } cases[] = {
      {"C:\\BIN\\TOOL.EXE", "TOOL.EXE"}, {"C:TOOL.EXE", "TOOL.EXE"}, {"TOOL.EXE", "TOOL.EXE"},
      {"C:\\BIN\\", ""},                 {"A/B", "A/B"},              {std::string("A\0B", 3), "B"},
      {"\\" + std::string(70, 'n'), std::string(64, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(PathTail(T(c.Path))), c.Tail) << c.Path;
}

TEST(UpperTextTest, CodePage437) {
  EXPECT_EQ(UpperChar(0x98), 0x59);  // ÿ to Y
  EXPECT_EQ(UpperChar(0x81), 0x9A);  // ü to Ü
  EXPECT_EQ(UpperChar(0xA4), 0xA5);  // ñ to Ñ
  EXPECT_EQ(UpperChar(0x80), 0x80);
  EXPECT_EQ(UpperChar('z'), 'Z');
  EXPECT_EQ(UpperChar('{'), '{');
  // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the
  // loop.
  for (int c = 0xA8; c <= 0xFF; ++c) EXPECT_EQ(UpperChar(static_cast<unsigned char>(c)), c);
  // Raising twice must equal raising once: no result may itself be a character that is changed
  // again.
  for (int c = 0; c < 256; ++c) {
    unsigned char once = UpperChar(static_cast<unsigned char>(c));
    EXPECT_EQ(UpperChar(once), once) << c;
  }
  EXPECT_EQ(UpperText(T("")).Length, 0);
  EXPECT_EQ(ToString(UpperText(T("c:\\work\\*.txt"))), "C:\\WORK\\*.TXT");
}

TEST(LowerTextTest, ChangesOnlyTheCapitals) {
  EXPECT_EQ(ToString(LowerText(T("ABC"))), "abc");
  const unsigned char capitals[][2] = {{0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82},
                                       {0x92, 0x91}, {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}};
  // The count complements the pairs below: eight changes in the upper half, all accounted for by
  // the eight listed capitals, mean that no other byte there is altered.
  int changed = 0;
  for (int c = 0x80; c <= 0xFF; ++c)
    if (LowerChar(static_cast<unsigned char>(c)) != c) ++changed;
  EXPECT_EQ(changed, 8);
  for (const auto& pair : capitals) EXPECT_EQ(LowerChar(pair[0]), pair[1]);
}

}  // namespace
