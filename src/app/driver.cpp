#include "driver.h"

#include "attr_edit.h"
#include "command_line.h"
#include "stamp.h"
#include "console.h"
#include "path.h"
#include "text.h"

std::uint8_t RunStatus = EveryChangeMade;
// 32 bits wide: a count that wrapped at 65536 would report a full directory as "0 files read".
std::uint32_t FileCount = 0;
ShortText ProgramName;
ShortText SearchMask;
ShortText DirPrefix;
std::uint16_t FileAttr = 0;
FileRecord CurrentFile;
SearchEntry EntrySearch;

namespace {
// Whether the run has flushed the drives itself, at its normal end.
bool DrivesFlushed = false;

// The end of every run, however it comes: what the drives held back is written out, unless the
// run did that itself. After a break or a signal the status is already given, so a write the
// flush cannot make there is not reported; the screen shows nothing of it in any case.
void FinishRun() {
  if (!DrivesFlushed) static_cast<void>(FlushAllDrives());
  // Then the drives are closed, so that one another process serves (qemu-nbd, for the disk of
  // an emulator or virtual machine) has closed its image before the run ends, by a signal too.
  static_cast<void>(CloseAllDrives());
}
}  // namespace

void ResetRunState() {
  ChangeRequest = ChangeRequestRecord{};
  AttributeEdit = AttributeEditMasks{};
  StampEdit = StampEditMasks{};
  RunStatus = EveryChangeMade;
  DrivesFlushed = false;
  ProgramName = ShortText{};
  FileCount = 0;
  SearchMask = ShortText{};
  DirPrefix = ShortText{};
  FileAttr = 0;
  CurrentFile = FileRecord{};
  EntrySearch = SearchEntry{};
  LastDosError = 0;
}

namespace {
// The attribute names as texts, made once: a text's length is then known, and the console
// takes a short text of that kind sixteen bytes at a time.
const ShortText NoneText = MakeText("  None");
const ShortText ReadOnlyText = MakeText("  Read-Only");
const ShortText HiddenText = MakeText("  Hidden");
const ShortText SystemText = MakeText("  System");
const ShortText ArchiveText = MakeText("  Archive");
}  // namespace

void ShowAttributes(std::uint16_t attributes) {
  if (attributes == 0) WriteText(NoneText);
  if (attributes & AttrReadOnly) WriteText(ReadOnlyText);
  if (attributes & AttrHidden) WriteText(HiddenText);
  if (attributes & AttrSystem) WriteText(SystemText);
  if (attributes & AttrArchive) WriteText(ArchiveText);
  WriteLineEnd();
}

namespace {

void NoteOutcome(RunOutcome outcome) {
  if (outcome > RunStatus) RunStatus = outcome;
}

// A change the services did not make. Directories and the volume label take no change by
// DOS's own rule, whatever the switches, so their refusal is no failure of the run. The word is
// the query's, or where that failed the search's: no name reaches a label, so its query always
// fails, and the search marks it.
void NoteChange(std::uint16_t error, std::uint16_t attributes) {
  if (error != Success && (attributes & (AttrDirectory | AttrVolume)) == 0) NoteOutcome(ChangeNotMade);
}

// How the search ended: 18 after its last match, 2 for a name that is not there; either is a
// search that was made. Any other code (a bad path, a drive letter without a drive, a disk that
// is not ready, not a volume or in use) is a file name pattern that could not be searched.
void NoteSearchEnd(std::uint16_t error) {
  if (error != Success && error != NoMoreFiles && error != FileNotFound) NoteOutcome(NotSearched);
}

}  // namespace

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
  PrepareAttributeEdit();
  PrepareStampEdit();
  DeclareRun(ChangeRequest.AttrChange || ChangeRequest.DateGiven || ChangeRequest.TimeGiven, SetBits());

  if (ResolveFileSpec(ChangeRequest.FileSpec, SearchMask, DirPrefix)) {
    FindFirstEntry(SearchMask, SearchEveryEntry, EntrySearch);
    while (LastDosError == Success) {
      ++FileCount;
      BindJoined(CurrentFile, DirPrefix, EntrySearch.Name);
      WriteName(EntrySearch.Name);
      FileAttr = ReadAttributes(CurrentFile);
      std::uint16_t queried = LastDosError;
      // An edit built from the 0 of a failed query would wipe the entry's read-only, hidden
      // and system bits, so only an entry whose word is known gets one.
      bool attributesKnown = queried == Success;
      ShowAttributes(FileAttr);
      std::uint16_t entryKind = attributesKnown ? FileAttr : EntrySearch.Attribute;
      if (ChangeRequest.AttrChange) NoteChange(attributesKnown ? ApplyAttributeEdit(CurrentFile, FileAttr) : queried, entryKind);
      if (ChangeRequest.DateGiven || ChangeRequest.TimeGiven) NoteChange(RewriteStamp(CurrentFile), entryKind);
      FindNextEntry(EntrySearch);
    }
  }
  // The search's last answer, or the query's that kept the search from starting.
  NoteSearchEnd(LastDosError);

  WriteNumber(FileCount);
  WriteText(" files read");
  WriteLineEnd();
  // The changes the drives held back are written now, so that one the disk cannot take is a
  // change not made, as one refused at once is.
  DrivesFlushed = true;
  if (FlushAllDrives() != Success) NoteOutcome(ChangeNotMade);
  EndProgram(RunStatus);
}
