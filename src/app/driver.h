// The run: banner, command line, resolution, the search loop with its report lines, summary.
#pragma once

#include <cstdint>

#include "dos_files.h"
#include "short_text.h"

// What the exit status tells a script of the run; the screen is the same whatever it is. The
// worse of two outcomes stands.
enum RunOutcome : std::uint8_t {
  EveryChangeMade = 0,  // every change asked for was made; also a listing, and a search that matched nothing
  ChangeNotMade = 1,    // at least one matched file did not get a change it was asked for
  NotSearched = 2,      // the file specification could not be searched, or the command line was refused
};
extern std::uint8_t RunStatus;

extern std::uint32_t FileCount;
// The tool's own name, shown on the usage line; set once at start-up.
extern ShortText ProgramName;
extern ShortText SearchMask;
extern ShortText DirPrefix;
extern std::uint16_t FileAttr;
extern FileRecord CurrentFile;
// The search over the directory: where it stands, and the entry it returned last.
extern SearchEntry EntrySearch;

// Writes the attribute names of the word, each with two leading blanks, then a line end.
void ShowAttributes(std::uint16_t attributes);

// Puts every process-wide record of the run back to its state at start-up, so that tests and
// fuzzers can run the tool's routines again in one process.
void ResetRunState();

// The whole run; ends the process.
[[noreturn]] void RunQuillo();
