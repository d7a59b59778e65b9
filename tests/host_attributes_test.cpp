// The mapping of DOS attributes onto user.DOSATTRIB and the permissions, one table each for
// reading and for what a write changes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host_attributes.h"

using namespace quillo::platform;

namespace {

constexpr auto Reg = FileType::Regular;
constexpr auto Dir = FileType::Directory;
constexpr auto Other = FileType::Other;
const std::optional<std::string> None;

// Samba's version 4 blob: empty hex string, the attribute at byte 12, then times and more.
std::string Blob(std::uint8_t attribute) {
  std::string blob("\0\0\x04\0\x04\0\0\0\x01\0\0\0", 12);
  blob += std::string(1, static_cast<char>(attribute)) + std::string(3, '\0');
  for (int i = 16; i < 272; ++i) blob.push_back(static_cast<char>(i * 7));
  return blob;
}

TEST(HostAttributesTest, Reading) {
  struct Case {
    FileType Kind;
    mode_t Mode;
    std::optional<std::string> Value;
    bool Dot;
    std::uint8_t Read;
  } cases[] = {
      {Reg, 0644, None, false, 0x20},       {Reg, 0464, None, false, 0x21},  {Reg, 04755, None, false, 0x20},
      {Reg, 0644, "0x22", false, 0x22},     {Reg, 0644, "0x21", false, 0x21}, {Reg, 0444, "0x20", false, 0x21},
      {Reg, 0644, None, true, 0x22},        {Reg, 0644, "0x0", true, 0x00},   {Reg, 0644, "junk", true, 0x22},
      {Reg, 0644, Blob(0x26), false, 0x26}, {Reg, 0644, "0xff", false, 0x27},
      {Dir, 0755, None, false, 0x10},       {Dir, 0555, None, false, 0x10},   {Dir, 0755, "0x13", false, 0x13},
      {Other, 0000, None, false, 0x20},
  };
  for (const Case& c : cases) {
    HostAttributeState state{c.Kind, c.Mode, c.Value, c.Dot};
    EXPECT_EQ(AttributesOf(state), c.Read) << std::oct << c.Mode << " " << c.Value.value_or("-");
  }
}

TEST(HostAttributesTest, WritesStoreOnlyWhatChanges) {
  struct Case {
    FileType Kind;
    mode_t Mode;
    std::optional<std::string> Value;
    bool Dot;
    std::uint8_t Word;
    std::optional<std::string> NewValue;
    std::optional<mode_t> NewMode;
    DosError Error;
  } cases[] = {
      // Hidden alone: the group write of 464 and the value's read-only are no business of it.
      {Reg, 0464, None, false, 0x23, "0x23", std::nullopt, Success},
      {Reg, 0644, "0x21", false, 0x23, "0x23", std::nullopt, Success},
      // Read-only: a-w to set, u+w to clear, every other bit kept; and the value says it too,
      // since a Samba server reads read-only from the value alone.
      {Reg, 0640, None, false, 0x21, "0x21", 0440, Success},
      {Reg, 0440, None, false, 0x20, "0x20", 0640, Success},
      {Reg, 04755, None, false, 0x21, "0x21", 04555, Success},
      {Reg, 04555, None, false, 0x20, "0x20", 04755, Success},
      {Reg, 02775, None, false, 0x01, "0x1", 02555, Success},
      {Reg, 0444, "0x21", false, 0x20, "0x20", 0644, Success},
      {Reg, 0444, "0x20", false, 0x20, None, 0644, Success},  // the value already says so
      {Reg, 0644, "0x21", false, 0x20, "0x20", std::nullopt, Success},
      // Defaults need no value; a word equal to what is there changes nothing.
      {Reg, 0644, None, false, 0x20, None, std::nullopt, Success},
      {Reg, 0644, None, false, 0x05, "0x5", 0444, Success},
      {Reg, 0644, None, true, 0x22, None, std::nullopt, Success},
      {Reg, 0644, None, true, 0x20, "0x20", std::nullopt, Success},
      {Reg, 0644, "0x6", false, 0x06, None, std::nullopt, Success},
      // A blob is patched in place, every other byte kept.
      {Reg, 0644, Blob(0x22), false, 0x23, Blob(0x23), 0444, Success},
      // A directory's read-only lives in the value only.
      {Dir, 0755, None, false, 0x01, "0x11", std::nullopt, Success},
      {Dir, 0555, "0x11", false, 0x00, "0x10", std::nullopt, Success},
      // Nothing else can carry attributes, and a value of neither form is left alone.
      {Other, 0644, None, false, 0x21, None, std::nullopt, AccessDenied},
      {Reg, 0644, "junk", false, 0x22, None, std::nullopt, AccessDenied},
      {Reg, 0644, "junk", false, 0x20, None, std::nullopt, Success},
  };
  for (const Case& c : cases) {
    HostAttributeState state{c.Kind, c.Mode, c.Value, c.Dot};
    AttributeWrite write;
    std::string label = std::to_string(c.Mode) + " " + c.Value.value_or("-").substr(0, 6) + " " + std::to_string(c.Word);
    EXPECT_EQ(PlanAttributeWrite(state, c.Word, write), c.Error) << label;
    EXPECT_EQ(write.Value, c.NewValue) << label;
    EXPECT_EQ(write.Mode, c.NewMode) << label;
    if (c.Error != Success) continue;
    // What the write leaves reads back as the word.
    HostAttributeState after{c.Kind, write.Mode.value_or(c.Mode), write.Value ? write.Value : c.Value, c.Dot};
    EXPECT_EQ(AttributesOf(after) & AttrChangeable, c.Word) << label;
  }
}

}  // namespace
