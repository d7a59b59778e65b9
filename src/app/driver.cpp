#include "driver.h"

#include "attr_edit.h"
#include "command_line.h"
#include "stamp.h"
#include "console.h"
#include "path.h"
#include "text.h"

// 32 bits wide: a count that wrapped at 65536 would report a full directory as "0 files read".
std::uint32_t FileCount = 0;
ShortText ProgramName;
ShortText SearchMask;
ShortText DirPrefix;
std::uint16_t FileAttr = 0;
FileRecord CurrentFile;
SearchEntry EntrySearch;

namespace {
// The end of every run, however it comes: what the drives held back is written out. A write
// that the flush cannot make is deliberately not reported: as with every other file service
// failure, the run shows nothing of it and ends with the status it was given.
void FinishRun() { static_cast<void>(FlushAllDrives()); }
}  // namespace

void ResetRunState() {
  ChangeRequest = ChangeRequestRecord{};
  ProgramName = ShortText{};
  FileCount = 0;
  SearchMask = ShortText{};
  DirPrefix = ShortText{};
  FileAttr = 0;
  CurrentFile = FileRecord{};
  EntrySearch = SearchEntry{};
  LastDosError = 0;
}

void ShowAttributes(std::uint16_t attributes) {
  if (attributes == 0) WriteText("  None");
  if (attributes & AttrReadOnly) WriteText("  Read-Only");
  if (attributes & AttrHidden) WriteText("  Hidden");
  if (attributes & AttrSystem) WriteText("  System");
  if (attributes & AttrArchive) WriteText("  Archive");
  WriteLineEnd();
}

void RunQuillo() {
  // Before the first output call, at which a Ctrl-C may already end the run.
  SetEndOfRun(FinishRun);
  WriteText("Quillo - ");
  WriteText(BannerNotice);
  WriteLineEnd();

  ProgramName = PathTail(ArgumentText(0));
  int dot = FindChar(ProgramName, '.');
  if (dot != 0) ProgramName.Length = static_cast<std::uint8_t>(dot - 1);

  if (ArgumentCount() == 0) ShowUsage();
  ParseArguments();

  if (ResolveFileSpec(ChangeRequest.FileSpec, SearchMask, DirPrefix)) {
    FindFirstEntry(SearchMask, SearchEveryEntry, EntrySearch);
    while (LastDosError == Success) {
      ++FileCount;
      BindFile(CurrentFile, Join(DirPrefix, EntrySearch.Name));
      WriteName(EntrySearch.Name);
      FileAttr = ReadAttributes(CurrentFile);
      // An edit built from the 0 of a failed query would wipe the entry's read-only, hidden
      // and system bits, so only an entry whose word is known gets one.
      bool attributesKnown = LastDosError == Success;
      ShowAttributes(FileAttr);
      if (ChangeRequest.AttrChange && attributesKnown) ApplyAttributeEdit(CurrentFile, FileAttr);
      if (ChangeRequest.DateGiven || ChangeRequest.TimeGiven) RewriteStamp(CurrentFile);
      FindNextEntry(EntrySearch);
    }
  }

  WriteNumber(FileCount);
  WriteText(" files read");
  WriteLineEnd();
  EndProgram(0);
}
