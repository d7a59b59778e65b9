// How the DOS attributes of a host entry map onto what Linux keeps: hidden, system and archive
// (and read-only) in the user.DOSATTRIB value, read-only also in a regular file's write
// permission, the directory bit from the file type. Pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dos_files.h"

namespace quillo::platform {

enum class HostKind { Regular, Directory, Other };

// What an entry's attributes are read from.
struct HostAttributeState {
  HostKind Kind = HostKind::Regular;
  mode_t Mode = 0;                   // the permission bits, 07777
  std::optional<std::string> Value;  // user.DOSATTRIB, whole; nothing when there is none
  bool DotName = false;              // the host name starts with a dot and is not "." or ".."
  uid_t Owner = 0;                   // the file's owner and group, which decide what a change
  gid_t Group = 0;                   // of mode keeps
  std::uint8_t Asserted = 0;         // the bits the run sets, which the value must record
};

// The attribute byte, the directory bit included. Without a value of a known form: hidden for
// a dot name, archive for anything but a directory. A regular file without owner write is
// read-only whatever the value says.
std::uint8_t AttributesOf(const HostAttributeState& state);

// What storing a word (no bits outside 0x27) changes; each part only when it changes.
struct AttributeWrite {
  std::optional<std::string> Value;  // the new user.DOSATTRIB
  std::optional<mode_t> Mode;        // the new permission bits
};

// Plans storing the word. A value is needed where hidden, system or archive part from what
// the entry reads as without one, where read-only changes, or where the run sets a bit that
// the value does not record (a Samba server reads the attributes from the value alone: a file
// read-only by its mode alone, or archive by default, is neither to its clients), and an
// existing one is patched in place. The permissions change only when read-only does, and then only in the
// write bits: "a-w" to set it, "u+w" to clear it.
// Success; 5 for an entry that is neither a regular file nor a directory, or whose value is of
// neither form.
DosError PlanAttributeWrite(const HostAttributeState& state, std::uint8_t word, AttributeWrite& write);

}  // namespace quillo::platform
