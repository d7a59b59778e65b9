// The command line: the one ChangeRequest of the run, its date and time rules, the usage screen.
#pragma once

#include <cstdint>

#include "short_text.h"

enum AttrOp : std::uint8_t { Keep = 0, Set = 1, Clear = 2 };

struct ChangeRequestRecord {
  bool SpecGiven = false;
  ShortText FileSpec;
  bool AttrChange = false;
  AttrOp ReadOnlyOp = Keep;
  AttrOp HiddenOp = Keep;
  AttrOp SystemOp = Keep;
  AttrOp ArchiveOp = Keep;
  bool DateGiven = false;
  std::uint16_t Year = 0, Month = 0, Day = 0;
  bool TimeGiven = false;
  std::uint16_t Hour = 0, Minute = 0, Second = 0;
};

extern ChangeRequestRecord ChangeRequest;

// The notice behind "Quillo - " on the banner and title lines.
extern const char* const BannerNotice;

// Reads every argument into ChangeRequest. Returns only when all were accepted and a file
// specification was given; otherwise it ends the run with the usage screen or a message.
void ParseArguments();

// Convert and judge an upper-cased date or time argument; true when its values are legal.
bool ParseDate(const ShortText& argument);
bool ParseTime(const ShortText& argument);

// Paints the usage screen and ends the run with status 0.
[[noreturn]] void ShowUsage();
