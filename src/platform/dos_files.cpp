// The DOS file services over the drive table: names are split into a drive and components,
// "." and ".." are resolved as DOS resolves them, and the back end is called on the entry.
#include "dos_files.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "drive.h"
#include "dos_rules.h"
#include "text.h"

std::uint16_t LastDosError = 0;

namespace quillo::platform {
namespace {

struct ParsedName {
  unsigned char Letter = 0;
  std::string_view Directory;  // what stands before the last component, backslashes included
  Component Last;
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
  if (text.empty()) {
    parsed.LastEmpty = true;
    return Success;
  }
  return ParseComponent(text, parsed.Last);
}

bool IsAbsolute(std::string_view directory) { return !directory.empty() && directory[0] == '\\'; }

// Walks from the root or the current directory through the components of the directory part,
// and then through the extra one. ".." cancels the name before it, as DOS canonicalises a path
// before it looks anything up; above the root: 3.
DosError WalkDirectories(Drive& drive, std::string_view directory, const Component* extra,
                         std::uint32_t& dir) {
  bool absolute = IsAbsolute(directory);
  if (absolute) directory.remove_prefix(1);
  std::vector<Component> components;
  for (std::size_t slash; (slash = directory.find('\\')) != std::string_view::npos;) {
    Component component;
    if (DosError error = ParseComponent(directory.substr(0, slash), component)) return error;
    if (component.Wild) return PathNotFound;  // wildcards only in the last component
    components.push_back(component);
    directory.remove_prefix(slash + 1);
  }
  if (extra != nullptr) components.push_back(*extra);
  if (DosError error = absolute ? drive.Root(dir) : drive.Current(dir)) return error;
  std::vector<const Component*> names;
  int ups = 0;
  for (const Component& component : components) {
    if (component.Kind == ComponentKind::Dot) continue;
    if (component.Kind == ComponentKind::Name) {
      names.push_back(&component);
    } else if (!names.empty()) {
      names.pop_back();
    } else {
      ++ups;
    }
  }
  for (; ups > 0; --ups)
    if (drive.Parent(dir, dir) != Success) return PathNotFound;
  for (const Component* component : names) {
    const Listing* listing = nullptr;
    if (drive.List(dir, listing) != Success) return PathNotFound;
    std::int64_t index = listing->Find(component->Name);
    if (index < 0) return PathNotFound;
    if (drive.Child(dir, static_cast<std::uint32_t>(index), dir) != Success) return PathNotFound;
  }
  return Success;
}

// The directory that a directory part names. A run resolves the same directory part for every
// entry of its search, and a drive's directories stay as they were read, so the last answer is
// kept for as long as the drive table is.
DosError ResolveDirectory(Drive& drive, unsigned char letter, std::string_view directory, std::uint32_t& dir) {
  static struct {
    std::uint64_t Generation = 0;
    unsigned char Letter = 0;
    std::string Directory;
    DosError Error = Success;
    std::uint32_t Dir = 0;
  } last;
  std::uint64_t generation = DriveTableGeneration();
  if (last.Generation == generation && last.Letter == letter && last.Directory == directory) {
    dir = last.Dir;
    return last.Error;
  }
  DosError error = WalkDirectories(drive, directory, nullptr, dir);
  last.Generation = generation;
  last.Letter = letter;
  last.Directory.assign(directory);
  last.Error = error;
  last.Dir = dir;
  return error;
}

struct Target {
  Drive* OnDrive = nullptr;
  bool IsRoot = false;
  std::uint32_t Dir = 0;
  std::uint32_t Index = 0;
};

// The entry that a name without wildcards addresses: a directory entry, or the root.
DosError FindTarget(const FileRecord& file, Target& target) {
  if (file.NameTooLong) return PathNotFound;
  ParsedName parsed;
  if (DosError error = ParseName(file.Name, parsed)) return error;
  target.OnDrive = &DriveFor(parsed.Letter);
  Drive& drive = *target.OnDrive;
  if (parsed.LastEmpty) {
    // Only the root itself may be named with a trailing backslash.
    if (parsed.Directory != "\\") return PathNotFound;
    std::uint32_t root;
    if (DosError error = drive.Root(root)) return error;
    target.IsRoot = true;
    return Success;
  }
  if (parsed.Last.Wild) return PathNotFound;
  if (parsed.Last.Kind != ComponentKind::Name) {
    std::uint32_t dir;
    if (DosError error = WalkDirectories(drive, parsed.Directory, &parsed.Last, dir)) return error;
    if (drive.IsRoot(dir)) {
      target.IsRoot = true;
      return Success;
    }
    return drive.SelfEntry(dir, target.Dir, target.Index) == Success ? Success : PathNotFound;
  }
  if (DosError error = ResolveDirectory(drive, parsed.Letter, parsed.Directory, target.Dir)) return error;
  const Listing* listing = nullptr;
  if (drive.List(target.Dir, listing) != Success) return PathNotFound;
  std::int64_t index = listing->Find(parsed.Last.Name);
  if (index < 0) return FileNotFound;
  target.Index = static_cast<std::uint32_t>(index);
  return Success;
}

// The tool asks about one entry several times in a row (query, edit, open), and the answer
// stays the same while the drive table does, so the last one is kept.
DosError ResolveTarget(const FileRecord& file, Target& target) {
  static struct {
    std::uint64_t Generation = 0;
    ShortText Name;
    DosError Error = Success;
    Target Result;
  } last;
  std::uint64_t generation = DriveTableGeneration();
  if (!file.NameTooLong && last.Generation == generation && last.Name == file.Name) {
    target = last.Result;
    return last.Error;
  }
  DosError error = FindTarget(file, target);
  if (!file.NameTooLong) {
    last.Generation = generation;
    last.Name = file.Name;
    last.Error = error;
    last.Result = target;
  }
  return error;
}

// The 21 bytes of search state: the drive, the directory, the next position, the name
// template and the attribute mask.
struct SearchState {
  unsigned char Letter;
  std::uint32_t Dir;
  std::uint32_t Position;
  DosName Pattern;
  std::uint8_t Mask;
};
static_assert(1 + 4 + 4 + 11 + 1 == sizeof(SearchEntry::SearchState));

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

DosError Advance(SearchEntry& entry) {
  SearchState state = LoadState(entry);
  if (state.Letter != 0 && (state.Letter < 'A' || state.Letter > 'Z')) return NoMoreFiles;
  Drive& drive = DriveFor(state.Letter);
  const Listing* listing = nullptr;
  if (drive.List(state.Dir, listing) != Success) return NoMoreFiles;
  while (state.Position < listing->Names.size()) {
    std::uint32_t index = state.Position++;
    const DosName& name = listing->Names[index];
    if (!MatchName(state.Pattern, name)) continue;
    EntryInfo info;
    if (drive.SearchReadsInfo(state.Mask)) {
      // An entry that has gone since the directory was read is passed over.
      if (drive.GetInfo(state.Dir, index, info) != Success) continue;
      if (!Admits(state.Mask, info.Attribute)) continue;
    }
    entry.Attribute = info.Attribute;
    entry.Stamp = info.Stamp;
    entry.Size = info.Size;
    entry.Name = FormatName(name);
    SaveState(state, entry);
    return Success;
  }
  SaveState(state, entry);
  return NoMoreFiles;
}

DosError FindFirst(const ShortText& mask, std::uint16_t attributes, SearchEntry& entry) {
  if (mask.Length > FileNameCapacity) return PathNotFound;
  ParsedName parsed;
  if (DosError error = ParseName(mask, parsed)) return error;
  Drive& drive = DriveFor(parsed.Letter);
  if (parsed.LastEmpty) {
    std::uint32_t root;
    if (DosError error = drive.Root(root)) return error;
    return parsed.Directory == "\\" ? NoMoreFiles : PathNotFound;
  }
  SearchState state{};
  state.Letter = parsed.Letter;
  if (DosError error = ResolveDirectory(drive, parsed.Letter, parsed.Directory, state.Dir)) return error;
  const Listing* listing = nullptr;
  if (drive.List(state.Dir, listing) != Success) return PathNotFound;
  state.Pattern = parsed.Last.Name;
  state.Mask = static_cast<std::uint8_t>(attributes);
  SaveState(state, entry);
  return Advance(entry);
}

struct OpenFile {
  Drive* OnDrive = nullptr;
  int Handle = -1;
};

constexpr std::uint16_t FirstHandle = 5;  // 0 to 4 are the standard devices
std::vector<OpenFile> OpenFiles;

OpenFile* FileFor(const FileRecord& file) {
  if (!file.IsOpen || file.Handle < FirstHandle) return nullptr;
  std::size_t slot = file.Handle - FirstHandle;
  if (slot >= OpenFiles.size() || OpenFiles[slot].OnDrive == nullptr) return nullptr;
  return &OpenFiles[slot];
}

}  // namespace
}  // namespace quillo::platform

using namespace quillo::platform;

void BindFile(FileRecord& file, const ShortText& name) {
  file.NameTooLong = name.Length > FileNameCapacity;
  file.Name = Piece(name, 1, FileNameCapacity);
  file.IsOpen = false;
  file.Handle = 0;
}

void FindFirstEntry(const ShortText& mask, std::uint16_t attributes, SearchEntry& entry) {
  LastDosError = FindFirst(mask, attributes, entry);
}

void FindNextEntry(SearchEntry& entry) { LastDosError = Advance(entry); }

std::uint16_t ReadAttributes(FileRecord& file) {
  Target target;
  EntryInfo info;
  DosError error = ResolveTarget(file, target);
  if (error == Success && target.IsRoot) info.Attribute = AttrDirectory;
  else if (error == Success) error = target.OnDrive->GetInfo(target.Dir, target.Index, info);
  LastDosError = error;
  return error == Success ? info.Attribute : 0;
}

void WriteAttributes(FileRecord& file, std::uint16_t attributes) {
  // The word is judged before the name is looked up.
  if (!IsWritableWord(attributes)) {
    LastDosError = AccessDenied;
    return;
  }
  Target target;
  DosError error = ResolveTarget(file, target);
  if (error == Success && target.IsRoot) error = AccessDenied;
  else if (error == Success)
    error = target.OnDrive->SetAttributes(target.Dir, target.Index, static_cast<std::uint8_t>(attributes));
  LastDosError = error;
}

void OpenForUpdate(FileRecord& file) {
  Target target;
  DosError error = ResolveTarget(file, target);
  if (error == Success && target.IsRoot) error = AccessDenied;
  int handle = -1;
  if (error == Success) error = target.OnDrive->Open(target.Dir, target.Index, handle);
  if (error == Success) {
    std::size_t slot = 0;
    while (slot < OpenFiles.size() && OpenFiles[slot].OnDrive != nullptr) ++slot;
    if (slot + FirstHandle > 0xFFFF) {
      target.OnDrive->Close(handle);
      error = TooManyOpenFiles;
    } else {
      if (slot == OpenFiles.size()) OpenFiles.emplace_back();
      OpenFiles[slot] = {target.OnDrive, handle};
      file.Handle = static_cast<std::uint16_t>(slot + FirstHandle);
      file.IsOpen = true;
    }
  }
  LastDosError = error;
}

PackedStamp ReadStamp(FileRecord& file) {
  OpenFile* open = FileFor(file);
  PackedStamp stamp = 0;
  DosError error = open ? open->OnDrive->GetStamp(open->Handle, stamp) : InvalidHandle;
  LastDosError = error;
  return error == Success ? stamp : 0;
}

void WriteStamp(FileRecord& file, PackedStamp stamp) {
  OpenFile* open = FileFor(file);
  LastDosError = open ? open->OnDrive->SetStamp(open->Handle, stamp) : InvalidHandle;
}

void CloseFile(FileRecord& file) {
  OpenFile* open = FileFor(file);
  DosError error = InvalidHandle;
  if (open) {
    error = open->OnDrive->Close(open->Handle);
    *open = OpenFile{};
  }
  file.IsOpen = false;
  LastDosError = error;
}
