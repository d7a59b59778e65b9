// The DOS file services over the drive table: names are split into a drive and components,
// "." and ".." are resolved as DOS resolves them, and the back end is called on the entry.
#include "dos_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "dos_rules.h"
#include "drive_table.h"
#include "run_time.h"
#include "test_hooks.h"
#include "text.h"

std::uint16_t LastDosError = 0;

namespace quillo::platform {
namespace {

// An entry of a drive, or the drive's root (which has no entry).
struct EntryRef {
  Drive* OnDrive = nullptr;
  bool IsRoot = false;
  DirId Dir = RootDir;
  EntryIndex Index = NoEntry;
};

// A file that OpenForUpdate opened: its entry, and the stamp that the entry held at the open,
// which is what DOS returns for the open file until a new one is written.
struct OpenFile {
  EntryRef Entry;
  PackedStamp Stamp = 0;
  bool InUse = false;
};

// What the file services keep from one call to the next. It names entries of the drives in
// the drive table, so it is forgotten with a drive that goes (InstallDrive) and with all of
// them (ResetDrives).
struct FileServices {
  std::vector<OpenFile> Files;  // handle FirstHandle + n is Files[n]
  // The file opened last, while it stays open: a run opens one file, reads and writes its
  // stamp and closes it, and each call finds it here. Handle 0 (no file's) while there is none.
  struct {
    std::uint16_t Handle = 0;
    OpenFile* File = nullptr;
  } Recent;
  RunIntent Intent;             // as the tool declared it, handed to every drive reached
  // Where the open of the bound entry has the drive put what it holds: the services' own,
  // not a local whose address would have every open guard its stack.
  EntryInfo Opening;

  // A run resolves the same directory part for every entry of its search, and asks about each
  // entry several times in a row (query, edit, open). Listings never change while a drive
  // lives, so the last answers stay true as long as the drive does.
  struct {
    bool Valid = false;
    unsigned char Letter = 0;
    ShortText Directory;
    DosError Error = Success;
    DirId Dir = RootDir;
  } LastDirectory;
  // The entry that the record bound last addresses, found at its first use (or at the binding,
  // for the entry the last search returned). A record bound earlier has another token and is
  // looked up again.
  struct {
    std::uint32_t Token = 0;  // the record's Binding; 0 for none
    bool Resolved = false;
    DosError Error = Success;
    EntryRef Entry;
    // The attribute byte last read of the entry. Its directory and label bits stay true while
    // the entry is the one listed (a back end answers 2 for one that has been swapped), so an
    // attribute write can keep them without reading the entry again.
    bool Read = false;
    std::uint8_t Attribute = 0;
    // Where a query of the bound entry has the drive put the byte: a record's, not a local
    // whose address would have every query guard its stack.
    std::uint8_t Fetched = 0;
  } Bound;

  // The last search, and the entry it returned last. The tool names that entry next by the
  // search's directory part followed by the returned name; when the name parses back into
  // itself, that is the directory the search read and the name it holds, with no second walk.
  struct {
    bool Valid = false;
    unsigned char Letter = 0;
    ShortText Prefix;  // the mask up to its last delimiter, drive included
    DirId Dir = RootDir;
    Drive* OnDrive = nullptr;          // the drive of Letter, and the listing of Dir on it with
    const Listing* Names = nullptr;    // what List said of it: both live as long as the drive
    DosError ListError = Success;
    // The search state as the last call left it in its entry: a call on an entry that still
    // holds it goes on from Position without taking the state apart again.
    std::uint8_t State[21] = {};
    EntryIndex Position = 0;
    PreparedPattern Match;
    bool ReadsEntries = false;   // the mask does not admit every file
    std::uint8_t Mask = 0;
    bool Named = false;  // Prefix is the directory part of the mask that found Dir
    bool Found = false;  // Name is the entry returned last, and a plain name that reaches it
    std::uint8_t NameLength = 0;
    unsigned char Name[16] = {};
    EntryIndex Index = NoEntry;
  } LastSearch;
};

FileServices Services;

// The drive of a letter, told what the run will do.
Drive& Reach(unsigned char letter) {
  Drive& drive = DriveFor(letter);
  drive.Expect(Services.Intent);
  return drive;
}

struct ParsedName {
  unsigned char Letter = 0;
  std::string_view Directory;  // what stands before the last component, backslashes included
  Component Last;
  std::size_t LastLength = 0;  // of the last component's text
  bool LastEmpty = false;  // the name ends with a backslash, or has nothing behind the drive
};

DosError ParseName(const ShortText& name, ParsedName& parsed) {
  std::string_view text(reinterpret_cast<const char*>(name.Chars), name.Length);
  if (text.size() >= 2 && text[1] == ':') {
    parsed.Letter = UpperChar(static_cast<unsigned char>(text[0]));
    if (parsed.Letter < 'A' || parsed.Letter > 'Z') return PathNotFound;
    text.remove_prefix(2);
  }
  std::size_t slash = text.rfind('\\');
  std::size_t last = slash == std::string_view::npos ? 0 : slash + 1;
  parsed.Directory = text.substr(0, last);
  text.remove_prefix(last);
  parsed.LastLength = text.size();
  if (text.empty()) {
    parsed.LastEmpty = true;
    return Success;
  }
  return ParseComponent(text, parsed.Last);
}

bool IsAbsolute(std::string_view directory) { return !directory.empty() && directory[0] == '\\'; }

// A failure on the way to a name is "path not found", but a critical error of the medium is
// passed on as it came.
DosError PathNotFoundUnlessCritical(DosError error) { return error >= WriteProtected ? error : PathNotFound; }

// The entry a name without wildcards names: the one whose name it is, or where none has it, the
// one whose former name it is.
EntryIndex FindNamed(const Listing& listing, const DosName& name) {
  EntryIndex index = listing.Find(name);
  return index != NoEntry ? index : listing.FindFormer(name);
}

// Walks from the root or the current directory through the components of the directory part,
// and then through the extra one. ".." cancels the name before it, as DOS canonicalises a path
// before it looks anything up; above the root: 3.
DosError WalkDirectories(Drive& drive, std::string_view directory, const Component* extra, DirId& dir) {
  bool absolute = IsAbsolute(directory);
  if (absolute) directory.remove_prefix(1);
  // A name of at most 79 characters has fewer components than this.
  std::array<Component, FileNameCapacity / 2 + 2> components;
  std::size_t count = 0;
  for (std::size_t slash; (slash = directory.find('\\')) != std::string_view::npos;) {
    if (count + 1 == components.size()) return PathNotFound;
    Component& component = components[count++];
    if (DosError error = ParseComponent(directory.substr(0, slash), component)) return error;
    if (component.Wild) return PathNotFound;  // wildcards only in the last component
    directory.remove_prefix(slash + 1);
  }
  if (extra != nullptr) components[count++] = *extra;
  dir = RootDir;
  if (!absolute)
    if (DosError error = drive.Current(dir)) return error;
  std::array<const Component*, FileNameCapacity / 2 + 2> names;
  std::size_t depth = 0;
  int ups = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Component& component = components[i];
    if (component.Role == ComponentRole::Name) names[depth++] = &component;
    else if (component.Role == ComponentRole::DotDot && depth > 0) --depth;
    else if (component.Role == ComponentRole::DotDot) ++ups;
  }
  for (; ups > 0; --ups) {
    EntryIndex ignored;
    if (DosError error = drive.Parent(dir, dir, ignored)) return PathNotFoundUnlessCritical(error);
  }
  for (std::size_t i = 0; i < depth; ++i) {
    const Listing* listing = nullptr;
    if (DosError error = drive.List(dir, listing)) return PathNotFoundUnlessCritical(error);
    EntryIndex index = FindNamed(*listing, names[i]->Name);
    if (index == NoEntry) return PathNotFound;
    if (DosError error = drive.Child(dir, index, dir)) return PathNotFoundUnlessCritical(error);
  }
  return Success;
}

// The directory that a directory part names.
DosError ResolveDirectory(Drive& drive, unsigned char letter, std::string_view directory, DirId& dir) {
  auto& last = Services.LastDirectory;
  ShortText text = MakeText(directory.data(), directory.size());
  if (last.Valid && last.Letter == letter && last.Directory == text) {
    dir = last.Dir;
    return last.Error;
  }
  DosError error = WalkDirectories(drive, directory, nullptr, dir);
  last = {true, letter, text, error, dir};
  return error;
}

// The entry that a name without wildcards addresses: a directory entry, or the root.
DosError FindTarget(const FileRecord& file, EntryRef& target) {
  if (file.NameTooLong) return PathNotFound;
  ParsedName parsed;
  if (DosError error = ParseName(file.Name, parsed)) return error;
  target.OnDrive = &Reach(parsed.Letter);
  Drive& drive = *target.OnDrive;
  if (parsed.LastEmpty) {
    // Only the root itself may be named with a trailing backslash.
    if (parsed.Directory != "\\") return PathNotFound;
    const Listing* listing = nullptr;
    if (DosError error = drive.List(RootDir, listing)) return error;
    target.IsRoot = true;
    return Success;
  }
  if (parsed.Last.Wild) return PathNotFound;
  if (parsed.Last.Role != ComponentRole::Name) {
    DirId dir;
    if (DosError error = WalkDirectories(drive, parsed.Directory, &parsed.Last, dir)) return error;
    if (dir == RootDir) {
      target.IsRoot = true;
      return Success;
    }
    // The directory's own entry stands in its parent: a failure to reach it is one on the way.
    if (DosError error = drive.Parent(dir, target.Dir, target.Index)) return PathNotFoundUnlessCritical(error);
    return Success;
  }
  if (DosError error = ResolveDirectory(drive, parsed.Letter, parsed.Directory, target.Dir)) return error;
  const Listing* listing = nullptr;
  if (DosError error = drive.List(target.Dir, listing)) return PathNotFoundUnlessCritical(error);
  target.Index = FindNamed(*listing, parsed.Last.Name);
  return target.Index == NoEntry ? FileNotFound : Success;
}

// Whether n bytes (n at most 80) are the same: eight at a time, the last eight overlapping.
bool SameChars(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::uint64_t x, y;
  if (n < 8) return n == 0 || std::memcmp(a, b, n) == 0;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

// Whether the name is the last search's directory part followed by the name it returned last.
bool NamesLastFound(const ShortText& name) {
  const auto& search = Services.LastSearch;
  if (!search.Valid || !search.Found) return false;
  const ShortText& prefix = search.Prefix;
  if (name.Length != prefix.Length + search.NameLength) return false;
  // The returned name is compared first, as sixteen lanes of which only its own count: the
  // record's name has room behind it.
  using Lanes = signed char __attribute__((vector_size(16)));
  static constexpr unsigned char Beyond[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Lanes x, y, past;  // past: all ones in the lanes from the name's length on
  std::memcpy(&x, name.Chars + prefix.Length, 16);
  std::memcpy(&y, search.Name, 16);
  std::memcpy(&past, Beyond + 16 - search.NameLength, 16);  // a length of 1 to 12
  Lanes same = (x == y) | past;
  std::uint64_t halves[2];
  std::memcpy(halves, &same, sizeof halves);
  if ((halves[0] & halves[1]) != ~std::uint64_t{0}) return false;
  return SameChars(name.Chars, prefix.Chars, prefix.Length);
}

// The token of the next binding; never 0, and never reused while the process lives, so that
// a record bound before the drives were reset is never taken for a later one.
std::uint32_t NextBinding = 0;

// Whether the record holds the last binding.
bool IsBound(const FileRecord& file) { return file.Binding != 0 && file.Binding == Services.Bound.Token; }

// The record's entry looked up by its name, kept for the record's next calls.
[[gnu::noinline]] DosError LookUpTarget(const FileRecord& file, EntryRef& target) {
  target = EntryRef{};
  DosError error = FindTarget(file, target);
  if (IsBound(file)) {
    auto& bound = Services.Bound;
    bound.Resolved = true;
    bound.Error = error;
    bound.Entry = target;
    bound.Read = false;
  }
  return error;
}

// The entry the record names: the binding's own, found once.
inline DosError ResolveTarget(const FileRecord& file, EntryRef& target) {
  const auto& bound = Services.Bound;
  if (IsBound(file) && bound.Resolved) {
    target = bound.Entry;
    return bound.Error;
  }
  return LookUpTarget(file, target);
}

// Whether a read of an entry needs its stamp and size too, or the attribute byte alone.
enum class Wanted { Attribute, Everything };

// What the medium holds for an entry now; the root is a directory without an entry.
DosError ReadTarget(const EntryRef& target, EntryInfo& info, Wanted wanted) {
  if (target.IsRoot) {
    info = EntryInfo{};
    info.Attribute = AttrDirectory;
    return Success;
  }
  if (wanted == Wanted::Attribute) return target.OnDrive->ReadAttribute(target.Dir, target.Index, info.Attribute);
  return target.OnDrive->ReadEntry(target.Dir, target.Index, info);
}

// What the medium holds now for the entry that the file names; the attribute byte is kept with
// the last name for a write that follows.
DosError ReadNamed(const FileRecord& file, EntryRef& target, EntryInfo& info, Wanted wanted) {
  DosError error = ResolveTarget(file, target);
  if (error == Success) error = ReadTarget(target, info, wanted);
  if (error == Success && IsBound(file)) {
    Services.Bound.Read = true;
    Services.Bound.Attribute = info.Attribute;
  }
  return error;
}

// The 21 bytes of search state: the drive, the directory, the next position, the name
// template and the attribute mask.
struct SearchState {
  unsigned char Letter;
  DirId Dir;
  EntryIndex Position;
  DosName Pattern;
  std::uint8_t Mask;
};
static_assert(1 + 4 + 4 + 11 + 1 == sizeof(SearchEntry::SearchState));
constexpr std::size_t PositionAt = 5;

void SaveState(const SearchState& state, SearchEntry& entry) {
  std::uint8_t* at = entry.SearchState;
  *at++ = state.Letter;
  std::memcpy(at, &state.Dir, 4);
  std::memcpy(at + 4, &state.Position, 4);
  std::memcpy(at + 8, state.Pattern.data(), 11);
  at[19] = state.Mask;
}

SearchState LoadState(const SearchEntry& entry) {
  SearchState state{};
  const std::uint8_t* at = entry.SearchState;
  state.Letter = *at++;
  std::memcpy(&state.Dir, at, 4);
  std::memcpy(&state.Position, at + 4, 4);
  std::memcpy(state.Pattern.data(), at + 8, 11);
  state.Mask = at[19];
  return state;
}

// Whether the entry holds what the last search left in it.
bool HoldsLastSearch(const SearchEntry& entry) {
  const auto& search = Services.LastSearch;
  if (!search.Valid) return false;
  // The 21 bytes as three words, the last overlapping the second: whole words are loads into
  // registers, where a copy of five bytes would go through memory.
  auto word = [](const std::uint8_t* state, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, state + at, 8);
    return w;
  };
  const std::uint8_t* a = entry.SearchState;
  const std::uint8_t* b = search.State;
  return ((word(a, 0) ^ word(b, 0)) | (word(a, 8) ^ word(b, 8)) | (word(a, 13) ^ word(b, 13))) == 0;
}

// Makes the search whose state the entry holds the last search, for the calls that follow;
// false when the state names no listing.
bool TakeSearch(const SearchEntry& entry) {
  SearchState state = LoadState(entry);
  auto& search = Services.LastSearch;
  if (state.Letter != 0 && (state.Letter < 'A' || state.Letter > 'Z')) return false;
  bool same = search.Valid && search.Letter == state.Letter && search.Dir == state.Dir;
  if (!same) {
    // Another search's state: it goes on, but the names it returns are looked up by name.
    Drive& drive = Reach(state.Letter);
    const Listing* listing = nullptr;
    DosError listed = drive.List(state.Dir, listing);
    if (listed != Success && listing == nullptr) return false;
    search.Valid = true;
    search.Letter = state.Letter;
    search.Prefix = ShortText{};
    search.Dir = state.Dir;
    search.OnDrive = &drive;
    search.Names = listing;
    search.ListError = listed;
  }
  search.Named = same && search.Named;
  search.Position = state.Position;
  search.Mask = state.Mask;
  search.ReadsEntries = !AdmitsEveryFile(state.Mask);
  search.Match = PreparePattern(state.Pattern);
  std::memcpy(search.State, entry.SearchState, sizeof search.State);
  return true;
}

// The next entry of the last search that the pattern matches and the mask admits. A search
// whose mask admits every file reads no entry: its attribute (but a label's volume bit), stamp
// and size are left 0, since the tool reads only the name. Only the position changes in the entry's state.
// Made twice: a search that reads no entry calls nothing, and keeps its state in registers.
template <bool ReadsEntries>
DosError ContinueSearchReading(SearchEntry& entry) {
  auto& search = Services.LastSearch;
  Drive& drive = *search.OnDrive;
  const Listing& listing = *search.Names;
  const std::uint32_t size = listing.Size();
  EntryIndex position = search.Position;
  DosError result = NoMoreFiles;
  search.Found = false;
  while (position < size) {
    EntryIndex index = position++;
    const DosName& name = listing.Name(index);
    if (!Matches(search.Match, name)) continue;
    EntryInfo info;
    if (listing.IsLabel(index)) {
      if (!Admits(search.Mask, AttrVolume)) continue;
      if (ReadsEntries && drive.ReadEntry(search.Dir, index, info) != Success) continue;
      // The listing knows the label without reading it; no name reaches a label, so this is
      // all its caller can learn of what the entry is.
      if (!ReadsEntries) info.Attribute = AttrVolume;
    } else if (ReadsEntries) {
      // An entry that has gone since the directory was read is passed over.
      if (drive.ReadEntry(search.Dir, index, info) != Success) continue;
      if (!Admits(search.Mask, info.Attribute)) continue;
    }
    entry.Attribute = info.Attribute;
    entry.Stamp = info.Stamp;
    entry.Size = info.Size;
    FormatName(name, entry.Name);
    search.Found = search.Named && listing.IsReachedByName(index);
    if (search.Found) {
      search.NameLength = entry.Name.Length;
      std::memcpy(search.Name, entry.Name.Chars, sizeof search.Name);
      search.Index = index;
    }
    result = Success;
    break;
  }
  search.Position = position;
  std::memcpy(search.State + PositionAt, &position, 4);
  std::memcpy(entry.SearchState + PositionAt, &position, 4);
  return result;
}

DosError ContinueSearch(SearchEntry& entry) {
  return Services.LastSearch.ReadsEntries ? ContinueSearchReading<true>(entry) : ContinueSearchReading<false>(entry);
}

// The next entry of the search whose state the entry holds.
DosError FindNext(SearchEntry& entry) {
  if (!HoldsLastSearch(entry) && !TakeSearch(entry)) return NoMoreFiles;
  return ContinueSearch(entry);
}

DosError FindFirst(const ShortText& mask, std::uint16_t attributes, SearchEntry& entry) {
  auto& search = Services.LastSearch;
  search.Valid = false;
  if (mask.Length > FileNameCapacity) return PathNotFound;
  ParsedName parsed;
  if (DosError error = ParseName(mask, parsed)) return error;
  Drive& drive = Reach(parsed.Letter);
  if (parsed.LastEmpty) {
    const Listing* listing = nullptr;
    if (DosError error = drive.List(RootDir, listing)) return error;
    return parsed.Directory == "\\" ? NoMoreFiles : PathNotFound;
  }
  SearchState state{};
  state.Letter = parsed.Letter;
  // The directory is read now, from a device that may be slow or stalled.
  BeforeWaiting();
  if (DosError error = ResolveDirectory(drive, parsed.Letter, parsed.Directory, state.Dir)) return error;
  const Listing* listing = nullptr;
  DosError listed = drive.List(state.Dir, listing);
  if (listed != Success && listing == nullptr) return PathNotFoundUnlessCritical(listed);
  state.Pattern = parsed.Last.Name;
  // A name without wildcards that only a former name of an entry is: the search is for the
  // entry's name of today, which it then shows.
  if (!parsed.Last.Wild && listing->Find(parsed.Last.Name) == NoEntry)
    if (EntryIndex former = listing->FindFormer(parsed.Last.Name); former != NoEntry) state.Pattern = listing->Name(former);
  state.Mask = static_cast<std::uint8_t>(attributes);
  SaveState(state, entry);
  search.Valid = true;
  search.Letter = parsed.Letter;
  search.Prefix = Piece(mask, 1, mask.Length - static_cast<int>(parsed.LastLength));
  search.Dir = state.Dir;
  search.OnDrive = &drive;
  search.Names = listing;
  search.ListError = listed;
  search.Named = true;
  search.Position = 0;
  search.Mask = state.Mask;
  search.ReadsEntries = !AdmitsEveryFile(state.Mask);
  search.Match = PreparePattern(state.Pattern);
  std::memcpy(search.State, entry.SearchState, sizeof search.State);
  return ContinueSearch(entry);
}

constexpr std::uint16_t FirstHandle = 5;  // 0 to 4 are the standard devices

[[gnu::noinline]] OpenFile* FileInTable(const FileRecord& file) {
  auto& files = Services.Files;
  if (!file.IsOpen || file.Handle < FirstHandle) return nullptr;
  std::size_t slot = file.Handle - FirstHandle;
  if (slot >= files.size() || !files[slot].InUse) return nullptr;
  return &files[slot];
}

OpenFile* FileFor(const FileRecord& file) {
  const auto& recent = Services.Recent;
  if (file.IsOpen && file.Handle == recent.Handle) return recent.File;
  return FileInTable(file);
}

}  // namespace

void InstallDrive(unsigned char letter, std::unique_ptr<Drive> drive) {
  std::unique_ptr<Drive> old = ReplaceDrive(letter, std::move(drive));
  // What was resolved or opened on the drive that goes must go with it.
  for (OpenFile& file : Services.Files)
    if (file.Entry.OnDrive == old.get()) file = OpenFile{};
  Services.Recent = {};
  Services.LastDirectory.Valid = false;
  Services.Bound.Token = 0;
  Services.LastSearch.Valid = false;
}

void ResetDrives() {
  Services = FileServices{};
  ForgetDrives();
}

}  // namespace quillo::platform

using namespace quillo::platform;

namespace {

// The rest of a binding, once the record holds the name's characters and the name's length
// is known: the record's state, and the entry when the name is the one the search returned.
void Bind(FileRecord& file, int length) {
  file.NameTooLong = length > FileNameCapacity;
  file.Name.Length = static_cast<std::uint8_t>(std::min(length, FileNameCapacity));
  file.IsOpen = false;
  file.Handle = 0;
  if (++NextBinding == 0) ++NextBinding;
  file.Binding = NextBinding;
  auto& bound = Services.Bound;
  bound.Token = NextBinding;
  bound.Resolved = false;
  bound.Read = false;
  if (file.NameTooLong || !NamesLastFound(file.Name)) return;
  // The entry the search returned last, named by the search's directory part and the name
  // it returned: what FindTarget would find, without parsing and walking the path again.
  const auto& search = Services.LastSearch;
  bound.Resolved = true;
  bound.Entry = EntryRef{};
  bound.Entry.OnDrive = search.OnDrive;
  if (search.ListError == Success) {
    bound.Entry.Dir = search.Dir;
    bound.Entry.Index = search.Index;
    bound.Error = Success;
  } else {
    bound.Error = PathNotFoundUnlessCritical(search.ListError);
  }
}

}  // namespace

void BindFile(FileRecord& file, const ShortText& name) {
  // Only the name's own characters count: a copy of fixed size is inlined.
  std::memcpy(file.Name.Chars, name.Chars, FileNameCapacity + 1);
  Bind(file, name.Length);
}

void BindJoined(FileRecord& file, const ShortText& directory, const ShortText& name) {
  // Sixteen bytes at a time, past the lengths where that is all inside the texts: a name the
  // search returned has at most 12 characters, and the record keeps 80.
  const std::size_t kept = std::min<std::size_t>(directory.Length, FileNameCapacity + 1);
  for (std::size_t i = 0; i < kept; i += 16) std::memcpy(file.Name.Chars + i, directory.Chars + i, 16);
  if (directory.Length <= FileNameCapacity) {
    if (name.Length <= 16) std::memcpy(file.Name.Chars + directory.Length, name.Chars, 16);
    else std::memcpy(file.Name.Chars + directory.Length, name.Chars, std::min<std::size_t>(name.Length, FileNameCapacity + 1));
  }
  Bind(file, directory.Length + name.Length);
}

void DeclareRun(bool changes, std::uint8_t sets) {
  Services.Intent.Changes = changes;
  Services.Intent.Sets = static_cast<std::uint8_t>(sets & AttrChangeable);
}

void FindFirstEntry(const ShortText& mask, std::uint16_t attributes, SearchEntry& entry) {
  LastDosError = FindFirst(mask, attributes, entry);
}

void FindNextEntry(SearchEntry& entry) { LastDosError = FindNext(entry); }

namespace {

[[gnu::noinline]] std::uint16_t ReadAttributesNamed(FileRecord& file) {
  EntryRef target;
  EntryInfo info;
  DosError error = ReadNamed(file, target, info, Wanted::Attribute);
  LastDosError = error;
  return error == Success ? info.Attribute : 0;
}

}  // namespace

std::uint16_t ReadAttributes(FileRecord& file) {
  auto& bound = Services.Bound;
  if (IsBound(file) && bound.Resolved && bound.Error == Success && !bound.Entry.IsRoot) {
    // The bound entry, as ReadNamed reads it, with nothing to look up.
    DosError error = bound.Entry.OnDrive->ReadAttribute(bound.Entry.Dir, bound.Entry.Index, bound.Fetched);
    if (error == Success) {
      bound.Read = true;
      bound.Attribute = bound.Fetched;
    }
    LastDosError = error;
    return error == Success ? bound.Attribute : 0;
  }
  return ReadAttributesNamed(file);
}

void WriteAttributes(FileRecord& file, std::uint16_t attributes) {
  // The word is judged before the name is looked up.
  if (!IsWritableWord(attributes)) {
    LastDosError = AccessDenied;
    return;
  }
  const auto& bound = Services.Bound;
  if (IsBound(file) && bound.Resolved && bound.Read && bound.Error == Success && !bound.Entry.IsRoot) {
    // The bound entry, whose byte the query just read: as below, with nothing to look up.
    LastDosError = bound.Entry.OnDrive->WriteAttribute(bound.Entry.Dir, bound.Entry.Index,
                                                       StoredAttributes(bound.Attribute, attributes));
    return;
  }
  EntryRef target;
  DosError error = ResolveTarget(file, target);
  if (error == Success && target.IsRoot) error = AccessDenied;
  std::uint8_t current = bound.Attribute;
  if (error == Success && !(IsBound(file) && bound.Read)) {
    EntryInfo info;
    error = ReadNamed(file, target, info, Wanted::Attribute);
    current = info.Attribute;
  }
  if (error == Success) {
    // The directory and label bits are the entry's, whatever the word says: no write turns a
    // directory into a file. Back ends store the byte as it comes.
    error = target.OnDrive->WriteAttribute(target.Dir, target.Index, StoredAttributes(current, attributes));
  }
  LastDosError = error;
}

namespace {

DosError OpenInNewSlot(FileRecord& file, const EntryRef& target, const EntryInfo& info);

// Opens the entry, as the medium holds it now, for the record. Made inside each open that
// calls it: a stamp rewrite opens every file it changes.
[[gnu::always_inline]] inline DosError OpenEntry(FileRecord& file, const EntryRef& target, const EntryInfo& info) {
  // A read-only file cannot be opened for writing, also when the run may write anything.
  if (info.Attribute & AttrVolume) return FileNotFound;
  if (info.Attribute & (AttrDirectory | AttrReadOnly)) return AccessDenied;
  auto& files = Services.Files;
  std::size_t slot = 0;
  while (slot < files.size() && files[slot].InUse) ++slot;
  if (slot + FirstHandle > 0xFFFF) return TooManyOpenFiles;
  if (slot == files.size()) return OpenInNewSlot(file, target, info);
  OpenFile& open = files[slot];
  open.Entry = target;
  open.Stamp = info.Stamp;
  open.InUse = true;
  file.Handle = static_cast<std::uint16_t>(slot + FirstHandle);
  file.IsOpen = true;
  Services.Recent = {file.Handle, &open};
  return Success;
}

// The same once the table has a slot more; out of line, and a call at the end, so that the
// open of a run that opens one file after the other, which makes a slot only once, saves no
// register.
[[gnu::noinline]] DosError OpenInNewSlot(FileRecord& file, const EntryRef& target, const EntryInfo& info) {
  Services.Files.emplace_back();
  return OpenEntry(file, target, info);
}

[[gnu::noinline]] DosError OpenNamed(FileRecord& file) {
  EntryRef target;
  EntryInfo info;
  DosError error = ReadNamed(file, target, info, Wanted::Everything);
  return error == Success ? OpenEntry(file, target, info) : error;
}

}  // namespace

void OpenForUpdate(FileRecord& file) {
  auto& bound = Services.Bound;
  if (IsBound(file) && bound.Resolved && bound.Error == Success && !bound.Entry.IsRoot) {
    // The bound entry, as ReadNamed reads it, with nothing to look up.
    EntryInfo& info = Services.Opening;
    DosError error = bound.Entry.OnDrive->ReadEntry(bound.Entry.Dir, bound.Entry.Index, info);
    if (error == Success) {
      bound.Read = true;
      bound.Attribute = info.Attribute;
      error = OpenEntry(file, bound.Entry, info);
    }
    LastDosError = error;
    return;
  }
  LastDosError = OpenNamed(file);
}

PackedStamp ReadStamp(FileRecord& file) {
  OpenFile* open = FileFor(file);
  LastDosError = open ? Success : InvalidHandle;
  return open ? open->Stamp : 0;
}

void WriteStamp(FileRecord& file, PackedStamp stamp) {
  OpenFile* open = FileFor(file);
  DosError error = InvalidHandle;
  if (open) error = open->Entry.OnDrive->WriteStamp(open->Entry.Dir, open->Entry.Index, stamp);
  if (error == Success) open->Stamp = stamp;
  LastDosError = error;
}

void CloseFile(FileRecord& file) {
  OpenFile* open = FileFor(file);
  if (open) {
    // What a slot holds counts only while it is in use: the close gives up the use alone.
    open->InUse = false;
    if (open == Services.Recent.File) Services.Recent = {};
  }
  file.IsOpen = false;
  LastDosError = open ? Success : InvalidHandle;
}

DosError FlushAllDrives() { return quillo::platform::FlushDrives(); }

DosError CloseAllDrives() {
  DosError first = quillo::platform::FlushDrives();
  quillo::platform::ForgetDrives();
  return first;
}
