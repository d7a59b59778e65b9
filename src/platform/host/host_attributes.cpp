#include "host_attributes.h"

#include <sys/stat.h>

#include "dos_attrib.h"

namespace quillo::platform {

namespace {

std::uint8_t Defaults(const HostAttributeState& state) {
  std::uint8_t a = 0;
  if (state.DotName) a |= AttrHidden;
  if (state.Kind != HostKind::Directory) a |= AttrArchive;
  return a;
}

}  // namespace

std::uint8_t AttributesOf(const HostAttributeState& state) {
  std::uint8_t a = state.Kind == HostKind::Directory ? AttrDirectory : 0;
  DosAttribValue value;
  if (state.Value) value = ParseDosAttrib(*state.Value);
  if (value.Kind != DosAttribValue::Form::Unknown) a |= static_cast<std::uint8_t>(value.Attributes & AttrChangeable);
  else a |= Defaults(state);
  if (state.Kind == HostKind::Regular && !(state.Mode & S_IWUSR)) a |= AttrReadOnly;
  return a;
}

DosError PlanAttributeWrite(const HostAttributeState& state, std::uint8_t word, AttributeWrite& write) {
  write = {};
  std::uint8_t current = AttributesOf(state) & AttrChangeable;
  // Bits the run sets that the entry shows only by its mode or a default: a value that is
  // there in a form of its own is left alone where the word does not change.
  DosAttribValue recorded;
  if (state.Value) recorded = ParseDosAttrib(*state.Value);
  bool unrecorded = state.Kind != HostKind::Other && (!state.Value || recorded.Kind != DosAttribValue::Form::Unknown) &&
                    (word & state.Asserted & ~recorded.Attributes) != 0;
  if (word == current && !unrecorded) return Success;
  if (state.Kind == HostKind::Other) return AccessDenied;
  bool directory = state.Kind == HostKind::Directory;

  if (state.Value) {
    std::string patched;
    if (!PatchDosAttrib(*state.Value, word, patched)) return AccessDenied;
    if (patched != *state.Value) write.Value = std::move(patched);
  } else {
    // Without a value the defaults and the write permission already say it all, unless
    // hidden, system or archive part from their defaults, or read-only changes: a Samba
    // server that stores DOS attributes reads read-only from the value alone.
    std::uint8_t defaults = Defaults(state);
    bool needed = unrecorded || (directory ? word != defaults
                                           : (word & ~AttrReadOnly) != defaults || ((word ^ current) & AttrReadOnly));
    if (needed) write.Value = DosAttribText(word | (directory ? AttrDirectory : 0));
  }

  if (!directory && ((word ^ current) & AttrReadOnly)) {
    mode_t mode = word & AttrReadOnly ? state.Mode & ~mode_t{0222} : state.Mode | S_IWUSR;
    if (mode != state.Mode) write.Mode = mode;
  }
  return Success;
}

}  // namespace quillo::platform
