// How long names appear as DOS names, alike on every drive whose medium keeps no 8.3 names of
// its own (a host tree, an exFAT volume). A name that is a valid 8.3 name once upper-cased is
// shown that way; any other gets an alias in the common Windows form (MYLONG~1.TXT), made over
// the directory's names in byte order so that the same directory always gives the same ones.
//
// A name is read as UTF-8, as a Linux name is: a character that has a code page 437 glyph is
// that code (upper-cased as DOS does: "café.txt" is CAFÉ.TXT), and any other character (a byte
// that begins no valid sequence counts as one) is one "_" in an alias. A back end whose names
// are not UTF-8 gives them so.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos_rules.h"

namespace quillo::platform {

// The 8.3 name of a name that is one once upper-cased in code page 437; nothing for any other
// (blanks, several dots, characters DOS forbids, characters that have no glyph there).
std::optional<DosName> ShortNameOf(std::string_view name);

// What an alias is made of: at most 6 cleaned characters of the name before its last dot
// (leading dots dropped) and at most 3 of the part behind it. Cleaning drops blanks, dots,
// control codes and the characters no DOS name holds, and turns those Windows replaces (and
// each character that has no code page 437 glyph) into "_".
struct AliasStem {
  std::string Base, Ext;
};
AliasStem AliasStemOf(std::string_view name);

// The alias with its number: the base cut so that "~" and the number fit in 8 characters.
// Nothing for a number of more than 7 digits, which no 8-character name can hold.
std::optional<DosName> AliasName(const AliasStem& stem, std::uint32_t number);

// The first 8 bytes of a text as one number, padded with zero bytes: comparing two of them
// gives the byte order of the texts unless both have the same first 8 bytes.
std::uint64_t BytePrefix(std::string_view text);

// The DOS name of each of one directory's names, which come in byte order. Valid 8.3 names come
// first, so of two names that differ only in case the first in byte order keeps the plain name;
// then each other name gets the lowest free number above the last its stem got. A name whose
// stem has run out of numbers gets nothing. Time linear in the names whatever they are.
std::vector<std::optional<DosName>> AliasDirectory(const std::vector<std::string_view>& names);

// When a name's file came to be: its creation time in nanoseconds, then its inode number.
using BirthKey = std::pair<std::int64_t, std::uint64_t>;

// What a back end may know of a directory's names beyond the names themselves.
struct KnownNames {
  // The 8.3 name the medium itself keeps for each name, where it keeps one; these come before
  // every other name. Empty: the medium keeps none.
  std::vector<std::optional<DosName>> Kept;
  // When asked (for the names whose alias stem another name shares), when the name's file came
  // to be: such names are numbered oldest first, so that an alias stays with its file when
  // other files with the same stem are added. Without it, byte order.
  std::function<BirthKey(std::uint32_t)> Birth;
};

std::vector<std::optional<DosName>> AliasDirectory(const std::vector<std::string_view>& names, const KnownNames& known);

// The DOS names the same names had before characters outside ASCII were read in code page
// 437, when each of them was one "_" (or, with eachByte, as on a host tree, each of its bytes),
// and no name that held one was an 8.3 name: the aliases users may have typed then. Empty
// where no name holds a byte outside ASCII, and nothing has changed.
std::vector<std::optional<DosName>> FormerAliases(const std::vector<std::string_view>& names, const KnownNames& known,
                                                  bool eachByte);

struct NamedEntry {
  std::uint32_t Host;  // the position of the name in the directory's names
  DosName Name;
};

// The DOS names of AliasDirectory in byte order of the DOS names, for a drive whose medium
// keeps no order of its own (a host tree); a name without one is left out. With a sort.
std::vector<NamedEntry> NameDirectory(const std::vector<std::string_view>& hosts);
std::vector<NamedEntry> NameDirectory(const std::vector<std::string_view>& hosts, const KnownNames& known);

}  // namespace quillo::platform
