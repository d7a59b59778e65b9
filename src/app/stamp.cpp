#include "stamp.h"

#include "command_line.h"

StampFields UnpackStamp(PackedStamp stamp) {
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

PackedStamp PackStamp(const StampFields& fields) {
  std::uint32_t date = (fields.Year - 1980u) * 512u + fields.Month * 32u + fields.Day;
  std::uint32_t time = fields.Hour * 2048u + fields.Minute * 32u + fields.Second / 2u;
  return ((date & 0xFFFF) << 16) | (time & 0xFFFF);
}

void RewriteStamp(FileRecord& file) {
  OpenForUpdate(file);
  if (LastDosError != Success) return;
  PackedStamp stamp = ReadStamp(file);
  // A stamp built from 0 would destroy the half that was not asked to change.
  if (LastDosError != Success) {
    CloseFile(file);
    return;
  }
  StampFields fields = UnpackStamp(stamp);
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
  }
  if (ChangeRequest.TimeGiven) {
    fields.Hour = ChangeRequest.Hour;
    fields.Minute = ChangeRequest.Minute;
    fields.Second = ChangeRequest.Second;
  }
  WriteStamp(file, PackStamp(fields));
  CloseFile(file);
}
