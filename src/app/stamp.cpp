#include "stamp.h"

#include "command_line.h"

StampEditMasks StampEdit;

void PrepareStampEdit() {
  // Each half asked for is packed anew, the other kept as it is: a stamp unpacked and packed
  // again comes back bit for bit, so that is what the fields would give.
  StampEditMasks masks;
  StampFields fields;
  constexpr PackedStamp dateHalf = 0xFFFF0000u;
  if (ChangeRequest.DateGiven) {
    if (ChangeRequest.Year < 1980) {
      // The earliest date a DOS stamp holds, as the Linux FAT driver stores earlier times.
      fields.Year = 1980;
      fields.Month = 1;
      fields.Day = 1;
    } else {
      fields.Year = ChangeRequest.Year;
      fields.Month = ChangeRequest.Month;
      fields.Day = ChangeRequest.Day;
    }
    masks.Keep &= ~dateHalf;
    masks.Sets |= PackStamp(fields) & dateHalf;
  }
  if (ChangeRequest.TimeGiven) {
    fields.Hour = ChangeRequest.Hour;
    fields.Minute = ChangeRequest.Minute;
    fields.Second = ChangeRequest.Second;
    masks.Keep &= dateHalf;
    masks.Sets |= PackStamp(fields) & ~dateHalf;
  }
  StampEdit = masks;
}

std::uint16_t RewriteStamp(FileRecord& file) {
  OpenForUpdate(file);
  if (LastDosError != Success) return LastDosError;
  PackedStamp stamp = ReadStamp(file);
  // A stamp built from 0 would destroy the half that was not asked to change.
  if (LastDosError != Success) {
    std::uint16_t failed = LastDosError;
    CloseFile(file);
    return failed;
  }
  WriteStamp(file, PreparedStamp(stamp));
  std::uint16_t stored = LastDosError;
  CloseFile(file);
  return stored;
}
