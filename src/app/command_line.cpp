#include "command_line.h"

#include "console.h"
#include "driver.h"
#include "text.h"

ChangeRequestRecord ChangeRequest;
const char* const BannerNotice = "sets DOS file attributes, dates and times";

namespace {

// A refused argument: nothing is searched, and the status says so.
[[noreturn]] void EndWithMessage(const char* message) {
  WriteText(message);
  WriteLineEnd();
  EndProgram(NotSearched);
}

struct SwitchRow {
  const char* Text;
  // A pointer to member, so that one loop can set whichever operation field the matching row
  // names.
  AttrOp ChangeRequestRecord::*Field;
  AttrOp Value;
};

constexpr SwitchRow Switches[] = {
    {"R-", &ChangeRequestRecord::ReadOnlyOp, Clear}, {"R+", &ChangeRequestRecord::ReadOnlyOp, Set},
    {"H-", &ChangeRequestRecord::HiddenOp, Clear},   {"H+", &ChangeRequestRecord::HiddenOp, Set},
    {"S-", &ChangeRequestRecord::SystemOp, Clear},   {"S+", &ChangeRequestRecord::SystemOp, Set},
    {"A-", &ChangeRequestRecord::ArchiveOp, Clear},  {"A+", &ChangeRequestRecord::ArchiveOp, Set},
};

// The first three words of the argument, each converted whether or not it is a number: a
// word that is not one leaves its error position in the field.
void ReadNumberFields(const ShortText& argument, const char* delimiters, std::uint16_t& first,
                      std::uint16_t& second, std::uint16_t& third) {
  CharSet set = MakeCharSet(delimiters);
  TextToWord(NthWord(1, argument, set), first);
  TextToWord(NthWord(2, argument, set), second);
  TextToWord(NthWord(3, argument, set), third);
}

}  // namespace

bool ParseDate(const ShortText& argument) {
  ReadNumberFields(argument, "-/", ChangeRequest.Month, ChangeRequest.Day, ChangeRequest.Year);
  // A short year counts from 1900: 90 becomes 1990 and 103 becomes 2003, while 1995 stays as it
  // is.
  if (ChangeRequest.Year < 1900) ChangeRequest.Year = static_cast<std::uint16_t>(ChangeRequest.Year + 1900);
  if (ChangeRequest.Month < 1 || ChangeRequest.Month > 12) return false;
  if (ChangeRequest.Day < 1 || ChangeRequest.Day > 31) return false;
  // Years 1901 to 2098 pass; a year given as 0 has become 1900 by now and is refused.
  if (ChangeRequest.Year <= 1900 || ChangeRequest.Year >= 2099) return false;
  ChangeRequest.DateGiven = true;
  return true;
}

bool ParseTime(const ShortText& argument) {
  ReadNumberFields(argument, ":", ChangeRequest.Hour, ChangeRequest.Minute, ChangeRequest.Second);
  // The fields are unsigned, so upper bounds are enough: 23:59:59 is the last time accepted.
  if (ChangeRequest.Hour >= 24 || ChangeRequest.Minute >= 60 || ChangeRequest.Second >= 60) return false;
  ChangeRequest.TimeGiven = true;
  return true;
}

void ParseArguments() {
  const ShortText question = MakeText("?");
  for (int i = 1; i <= ArgumentCount(); ++i) {
    ShortText argument = ArgumentText(i);
    if (argument == question) ShowUsage();
    // The order of the tests below matters: A:\MY-FILE.TXT holds a colon and a dash too, but its
    // dot makes it a file specification before either is looked for. A slash outranks even the
    // dot. An argument with none of the five characters is passed over silently.
    argument = UpperText(argument);
    if (FindChar(argument, '/') != 0) {
      if (!ParseDate(argument)) EndWithMessage("illegal date specification.");
    } else if (FindChar(argument, '.') != 0) {
      // A later file specification replaces an earlier one.
      ChangeRequest.SpecGiven = true;
      ChangeRequest.FileSpec = argument;
    } else if (FindChar(argument, ':') != 0) {
      if (!ParseTime(argument)) EndWithMessage("illegal time specification.");
    } else if (FindChar(argument, '-') != 0 || FindChar(argument, '+') != 0) {
      ChangeRequest.AttrChange = true;
      const SwitchRow* match = nullptr;
      // The whole argument must equal a row, so R+H+ written as one word is refused.
      for (const SwitchRow& row : Switches)
        if (argument == MakeText(row.Text)) {
          match = &row;
          break;
        }
      if (match == nullptr) EndWithMessage("illegal file attribute.");
      // Switches for different attributes add up; for the same one the last wins, so R- R+ leaves
      // Set.
      ChangeRequest.*(match->Field) = match->Value;
    }
  }
  if (!ChangeRequest.SpecGiven) EndWithMessage("must specify a file name or wildcard....");
}

namespace {

constexpr const char* OptionLines[] = {
    "  date    Change file date. Date is specified as mm/dd/yy",
    "  time    Change file time. Time is specified as hh:mm:ss,",
    "             At least hh:mm must be specified.",
    "  attrib  Change file attribute.  insert a space between each",
    "                change. i.e. R- H+ ",
    "             R- remove read-only attrib",
    "             R+ set red-only attrib",
    "             H- remove hidden attrib",
    "             H+ set hidden attrib",
    "             S- remove system attrib",
    "             S+ set system attrib",
    "             A- remove archive attrib",
    "             A+ set archive attrib",
};

void WriteLine(const char* text) {
  WriteText(text);
  WriteLineEnd();
}

}  // namespace

void ShowUsage() {
  HighIntensity();
  ClearScreen();
  // The command line fuzzer knows this screen by its opening characters and its usage line.
  WriteText("\x0C\x0C" "Quillo - ");
  WriteLine(BannerNotice);
  WriteText("Usage:  ");
  WriteText(ProgramName);
  WriteLine(" [Options FileName]");
  WriteLine("FileName is any legal DOS file preceded by optional drive and pathname.");
  NormalIntensity();
  WriteLine("Options:");
  HighIntensity();
  for (const char* line : OptionLines) WriteLine(line);
  // Must come before EndProgram, which does not return.
  NormalIntensity();
  EndProgram(0);
}
