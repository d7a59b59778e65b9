// The DOS file services the tool uses. Every search, attribute and stamp operation sets
// LastDosError: 0 on success, else a DOS error code. No operation prints or ends the run.
#pragma once

#include <cstdint>

#include "short_text.h"

// DOS packed date and time: time word in the low 16 bits, date word in the high 16 bits.
using PackedStamp = std::uint32_t;

// A packed stamp unpacked: the one layout the tool and every drive use.
struct StampFields {
  std::uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// Date word (year - 1980) * 512 + month * 32 + day, time word hour * 2048 + minute * 32 +
// second / 2. For a year from 1980 to 2107 and every other field within its bit field; an odd
// second is stored as the even second below it.
inline PackedStamp PackStamp(const StampFields& fields) {
  std::uint32_t date = (fields.Year - 1980u) * 512u + fields.Month * 32u + fields.Day;
  std::uint32_t time = fields.Hour * 2048u + fields.Minute * 32u + fields.Second / 2u;
  return ((date & 0xFFFF) << 16) | (time & 0xFFFF);
}

inline StampFields UnpackStamp(PackedStamp stamp) {
  auto time = static_cast<std::uint16_t>(stamp & 0xFFFF);
  auto date = static_cast<std::uint16_t>(stamp >> 16);
  StampFields fields;
  fields.Year = static_cast<std::uint16_t>((date >> 9) + 1980);
  fields.Month = (date >> 5) & 15;
  fields.Day = date & 31;
  fields.Hour = time >> 11;
  fields.Minute = (time >> 5) & 63;
  fields.Second = static_cast<std::uint16_t>((time & 31) * 2);
  return fields;
}

// The codes the services leave in LastDosError.
enum DosError : std::uint16_t {
  Success = 0,
  FileNotFound = 2,
  PathNotFound = 3,
  TooManyOpenFiles = 4,
  AccessDenied = 5,
  InvalidHandle = 6,
  NoMoreFiles = 18,
  // Critical errors, never put to the user: 150 plus the critical-error number.
  WriteProtected = 150,
  DriveNotReady = 152,
  SectorNotFound = 158,
  WriteFault = 160,
  ReadFault = 161,
  GeneralFailure = 162,
};

extern std::uint16_t LastDosError;

// Writes out what every drive used still holds back: the first failure, or Success. Leaves
// LastDosError as it was.
DosError FlushAllDrives();

// The same, then closes every drive: the end of the run. A drive that another process serves
// (qemu-nbd, for the disk of an emulator or virtual machine) has closed its image, and that
// process has ended, when this returns, also when a signal then ends the run without the
// destructors that would close them.
DosError CloseAllDrives();

// The bits of an attribute word.
constexpr std::uint8_t AttrReadOnly = 0x01;
constexpr std::uint8_t AttrHidden = 0x02;
constexpr std::uint8_t AttrSystem = 0x04;
constexpr std::uint8_t AttrVolume = 0x08;
constexpr std::uint8_t AttrDirectory = 0x10;
constexpr std::uint8_t AttrArchive = 0x20;
// The bits an attribute write may carry.
constexpr std::uint8_t AttrChangeable = AttrReadOnly | AttrHidden | AttrSystem | AttrArchive;
// The attribute mask of a search that returns every entry whatever its attributes.
constexpr std::uint16_t SearchEveryEntry = 0x3F;

constexpr int FileNameCapacity = 79;

struct FileRecord {
  ShortText Name;              // at most 79 characters
  bool NameTooLong = false;    // the bound name did not fit: every service fails with 3
  std::uint16_t Handle = 0;
  bool IsOpen = false;
  std::uint32_t Binding = 0;   // the platform's own: which binding the record holds
};

struct SearchEntry {
  std::uint8_t SearchState[21] = {};  // the platform's own, kept unchanged between calls
  std::uint8_t Attribute = 0;
  PackedStamp Stamp = 0;
  std::uint32_t Size = 0;
  ShortText Name;  // at most 12 characters
};

// Binds the record to a name; the record counts as not open. A name of more than 79
// characters is kept as too long rather than cut, since a cut name can address another file.
// The services find the entry the name addresses once per binding: a record's name is the one
// it was bound to.
void BindFile(FileRecord& file, const ShortText& name);

// Binds the record to the directory part followed by the name, as BindFile does with the two
// joined, without the joined text: the tool binds every entry its search returns so.
void BindJoined(FileRecord& file, const ShortText& directory, const ShortText& name);

// Says what the run will do to the entries it finds: whether it changes any (attributes or
// stamps), and which attribute bits it sets. A drive may answer the queries of a run that
// changes nothing by cheaper routes; until this is called, every run counts as one that
// changes.
void DeclareRun(bool changes, std::uint8_t sets);

// First entry that matches the mask and is admitted by the attribute mask; 18 when none
// matches, 3 for a bad path, drive or name.
void FindFirstEntry(const ShortText& mask, std::uint16_t attributes, SearchEntry& entry);

// The next entry of the search whose state the entry carries; 18 when there is none.
void FindNextEntry(SearchEntry& entry);

// The attribute word of the file; 0 when the query fails (2 absent, 3 bad path or wildcards).
std::uint16_t ReadAttributes(FileRecord& file);

// Stores the word as the file's attributes; 5 when it has a bit outside 0x27.
void WriteAttributes(FileRecord& file, std::uint16_t attributes);

// Opens the file for reading and writing; 5 for a read-only file or a directory, 2 absent.
void OpenForUpdate(FileRecord& file);

// The open file's stamp; 0 when the call fails.
PackedStamp ReadStamp(FileRecord& file);

// Stores a new stamp for the open file.
void WriteStamp(FileRecord& file, PackedStamp stamp);

// Closes the file; the record counts as not open afterwards.
void CloseFile(FileRecord& file);
