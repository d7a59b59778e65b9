/*
 * Checks how command-line words become a change request, first through ParseDate and ParseTime
 * alone, then through ParseArguments. The parsers leave their results in the global ChangeRequest,
 * so the run is reset before each input. Whole command lines go through Parse, which returns the
 * status and the captured console text; the request is then read from the global. An accepted line
 * gives status -1, a refused one 2, and the usage text 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "driver.h"
#include "test_hooks.h"
#include "support.h"
#include "text.h"

using namespace quillo::test;

namespace {

// Passing the size keeps a zero byte inside the string, where the one-argument MakeText would
// stop.
ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

// A year below 1900 counts from 1900, so 198 gives 2098; 1901 and 2098 pass, 1900 and 2099 do not.
// The day is held to 31 whatever the month, so 2/31 is legal. A field that is no number takes the
// position TextToWord reports: "WORK" fails at character 1 and gives day 1, and a missing year
// also counts as 1, hence 1901. Numbers wrap modulo 65536, which turns day 65536 into 0.
TEST(ParseDateTest, DateRules) {
  struct Case {
    std::string Text;
    bool Legal;
    // Refused dates are stored too: 13/1/90 leaves 13 in Month.
    int Month, Day, Year;
  } cases[] = {
      {"12/25/90", true, 12, 25, 1990}, {"12/25", true, 12, 25, 1901}, {"1/1/0", false, 1, 1, 1900},
      {"1/1/1900", false, 1, 1, 1900},  {"1/1/198", true, 1, 1, 2098}, {"1/1/199", false, 1, 1, 2099},
      {"2/31/90", true, 2, 31, 1990},   {"12-25/90", true, 12, 25, 1990}, {"0/1/90", false, 0, 1, 1990},
      {"13/1/90", false, 13, 1, 1990},  {"1/32/90", false, 1, 32, 1990}, {"1/65536/90", false, 1, 0, 1990},
      {"C:/WORK/A.TXT", true, 1, 1, 1901}, {"+5/$C/1999", true, 5, 12, 1999}, {"1/1/2098", true, 1, 1, 2098},
  };
  for (const Case& c : cases) {
    // Without the reset, DateGiven from a legal row would still be true in a refused row after it.
    ResetRun();
    EXPECT_EQ(ParseDate(UpperText(T(c.Text))), c.Legal) << c.Text;
    EXPECT_EQ(ChangeRequest.DateGiven, c.Legal) << c.Text;
    EXPECT_EQ(ChangeRequest.Month, c.Month) << c.Text;
    EXPECT_EQ(ChangeRequest.Day, c.Day) << c.Text;
    EXPECT_EQ(ChangeRequest.Year, c.Year) << c.Text;
  }
}

// Fields follow the same number rule as dates: "1A" fails at character 2 and gives hour 2, and a
// missing second becomes 1, not 0.
TEST(ParseTimeTest, TimeRules) {
  struct Case {
    std::string Text;
    bool Legal;
    int Hour, Minute, Second;
  } cases[] = {
      {"12:30", true, 12, 30, 1}, {"23:59:59", true, 23, 59, 59}, {"24:00", false, 24, 0, 1},
      {"12:60", false, 12, 60, 1}, {"1A:30", true, 2, 30, 1},      {"C:", true, 1, 1, 1},
      {"0:0:0", true, 0, 0, 0},    {"12:30:60", false, 12, 30, 60},
  };
  for (const Case& c : cases) {
    ResetRun();
    EXPECT_EQ(ParseTime(T(c.Text)), c.Legal) << c.Text;
    EXPECT_EQ(ChangeRequest.TimeGiven, c.Legal) << c.Text;
    EXPECT_EQ(ChangeRequest.Hour, c.Hour) << c.Text;
    EXPECT_EQ(ChangeRequest.Minute, c.Minute) << c.Text;
    EXPECT_EQ(ChangeRequest.Second, c.Second) << c.Text;
  }
}

struct Parsed {
  int Status;
  std::string Console;
};

Parsed Parse(const std::vector<std::string>& arguments) {
  ResetRun();
  quillo::platform::SetArguments(arguments);
  Parsed parsed;
  parsed.Status = CaptureRun(ParseArguments, parsed.Console);
  return parsed;
}

// The first refused word decides the message, so a bad date before "?" hides the usage text. A
// date without a slash, such as 12-25-90, is judged as an attribute switch, and words like README
// or "*" do not count as a file.
TEST(ParseArgumentsTest, MessagesForRefusedArguments) {
  struct Case {
    std::vector<std::string> Arguments;
    std::string Console;
  } cases[] = {
      {{"13/1/90", "*.*"}, Message(DateMessage) + "\r\n"},
      {{"1/1/90", "1/1/1900", "*.*"}, Message(DateMessage) + "\r\n"},
      {{"24:00", "*.*"}, Message(TimeMessage) + "\r\n"},
      {{"12:00", "12:60"}, Message(TimeMessage) + "\r\n"},
      {{"12-25-90", "*.*"}, Message(AttributeMessage) + "\r\n"},
      {{"+", "*.*"}, Message(AttributeMessage) + "\r\n"},
      {{"-R", "*.*"}, Message(AttributeMessage) + "\r\n"},
      {{"RH+", "*.*"}, Message(AttributeMessage) + "\r\n"},
      {{"R+", "A-"}, Message(NoFileMessage) + "\r\n"},
      {{"README", "*"}, Message(NoFileMessage) + "\r\n"},
      {{"13/1/90", "?"}, Message(DateMessage) + "\r\n"},
      {{"C:"}, Message(NoFileMessage) + "\r\n"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.Arguments);
    // Nothing is searched after a refused argument, and the status says so.
    EXPECT_EQ(parsed.Status, 2) << c.Arguments[0];
    EXPECT_EQ(parsed.Console, c.Console) << c.Arguments[0];
  }
}

// The last of several switches, files or dates wins, and README is passed over without ending the
// parse, since the "a+" after it still takes effect.
TEST(ParseArgumentsTest, AcceptedArgumentsFillTheRequest) {
  Parsed parsed = Parse({"r+", "R-", "h+", "first.txt", "c:\\work\\*.txt", "12/25/90", "1/2/91",
                         "13:45:30", "README", "a+"});
  EXPECT_EQ(parsed.Status, -1);
  EXPECT_EQ(parsed.Console, "");
  EXPECT_TRUE(ChangeRequest.SpecGiven);
  EXPECT_EQ(ToString(ChangeRequest.FileSpec), "C:\\WORK\\*.TXT");
  EXPECT_TRUE(ChangeRequest.AttrChange);
  EXPECT_EQ(ChangeRequest.ReadOnlyOp, Clear);
  EXPECT_EQ(ChangeRequest.HiddenOp, Set);
  EXPECT_EQ(ChangeRequest.SystemOp, Keep);
  EXPECT_EQ(ChangeRequest.ArchiveOp, Set);
  EXPECT_TRUE(ChangeRequest.DateGiven);
  EXPECT_EQ(ChangeRequest.Month, 1);
  EXPECT_EQ(ChangeRequest.Day, 2);
  EXPECT_EQ(ChangeRequest.Year, 1991);
  EXPECT_TRUE(ChangeRequest.TimeGiven);
  EXPECT_EQ(ChangeRequest.Hour, 13);
  EXPECT_EQ(ChangeRequest.Second, 30);
}

TEST(ParseArgumentsTest, EverySwitchAndSpecForms) {
  struct Case {
    std::string Switch;
    // A pointer to member lets each row name the one field its switch must set.
    AttrOp ChangeRequestRecord::*Field;
    AttrOp Value;
  } cases[] = {
      {"R-", &ChangeRequestRecord::ReadOnlyOp, Clear}, {"R+", &ChangeRequestRecord::ReadOnlyOp, Set},
      {"H-", &ChangeRequestRecord::HiddenOp, Clear},   {"H+", &ChangeRequestRecord::HiddenOp, Set},
      {"S-", &ChangeRequestRecord::SystemOp, Clear},   {"s+", &ChangeRequestRecord::SystemOp, Set},
      {"A-", &ChangeRequestRecord::ArchiveOp, Clear},  {"A+", &ChangeRequestRecord::ArchiveOp, Set},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse({c.Switch, "?.TXT"});
    EXPECT_EQ(parsed.Status, -1) << c.Switch;
    EXPECT_EQ(ChangeRequest.*(c.Field), c.Value) << c.Switch;
    EXPECT_EQ(ToString(ChangeRequest.FileSpec), "?.TXT");
  }
  // No argument changes anything without a switch; blanks and tabs cut words further.
  Parsed parsed = Parse({"a.txt\tR+"});
  EXPECT_EQ(parsed.Status, -1);
  EXPECT_EQ(ChangeRequest.ReadOnlyOp, Set);
  EXPECT_EQ(ToString(ChangeRequest.FileSpec), "A.TXT");
}

// The usage text ends the parse with status 0 before the illegal date behind it is reached.
TEST(ParseArgumentsTest, LoneQuestionMarkShowsUsage) {
  ResetRun();
  ProgramName = MakeText("quillo");
  quillo::platform::SetArguments({"a.txt", "?", "13/1/90"});
  std::string console;
  EXPECT_EQ(CaptureRun(ParseArguments, console), 0);
  EXPECT_EQ(console.rfind("\xE2\x99\x80\xE2\x99\x80Quillo - ", 0), 0u) << console;  // two ♀
  EXPECT_NE(console.find("Usage:  quillo [Options FileName]\r\n"), std::string::npos);
  EXPECT_EQ(console.find("illegal"), std::string::npos);
}

}  // namespace
