// The listing's index: every name found where it first stands, labels never, at any size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "drive.h"

using namespace quillo::platform;

namespace {

// Fills listings in memory and checks that a lookup by name returns the position in order of
// adding, counting labels and twins although it never returns them. Name copies exactly 11 bytes
// without a terminator, eight for the name and three for the extension, so its text must be padded
// with spaces.
DosName Name(const char* eleven) {
  DosName name;
  std::memcpy(name.data(), eleven, 11);
  return name;
}

TEST(ListingTest, FindsTheFirstOfEachNameAndNoLabel) {
  // No room, less than the four entries need, and far more: the answers must be the same.
  for (std::size_t reserved : {0u, 3u, 100000u}) {
    Listing listing;
    listing.Reserve(reserved);
    listing.Add(Name("MY LABEL   "), true);
    listing.Add(Name("NOTES   TXT"));
    listing.Add(Name("NOTES   TXT"));  // a damaged directory's twin
    listing.Add(Name("README     "));
    EXPECT_EQ(listing.Find(Name("MY LABEL   ")), NoEntry);
    EXPECT_EQ(listing.Find(Name("NOTES   TXT")), 1u);
    EXPECT_EQ(listing.Find(Name("README     ")), 3u);
    EXPECT_EQ(listing.Find(Name("NOTES   TX ")), NoEntry);
    // Index 0 is the label and index 2 the twin.
    bool found[] = {false, true, false, true};
    for (EntryIndex i = 0; i < 4; ++i) EXPECT_EQ(listing.IsFoundByName(i), found[i]) << i << " reserved " << reserved;
    EXPECT_TRUE(listing.IsLabel(0));
    EXPECT_FALSE(listing.IsLabel(1));
  }
}

TEST(ListingTest, NamesThatDifferInOneByteAllStayFoundAsItGrows) {
  Listing listing;
  // F, seven digits and TXT make 11 characters, plus the terminator.
  char text[12];
  for (int i = 0; i < 70000; ++i) {
    std::snprintf(text, sizeof text, "F%07dTXT", i);
    listing.Add(Name(text));
  }
  ASSERT_EQ(listing.Size(), 70000u);
  for (int i = 0; i < 70000; i += 997) {
    std::snprintf(text, sizeof text, "F%07dTXT", i);
    EXPECT_EQ(listing.Find(Name(text)), static_cast<EntryIndex>(i));
  }
  // The first number that was not added.
  EXPECT_EQ(listing.Find(Name("F0070000TXT")), NoEntry);
}

}  // namespace

namespace {

// Names added as distinct are indexed at the first lookup, also when ordinary additions, labels
// and further distinct names come between; a distinct name that repeats an earlier one (which
// its caller should have ruled out) is neither found nor flagged as found by its name.
TEST(ListingTest, NamesAddedAsDistinctAreFoundOnceLookedUp) {
  struct Step {
    char Kind;  // A added, D added as distinct, L label, I added unless held
    const char* Name;
  };
  const Step steps[] = {
      {'A', ".          "}, {'D', "ALPHA   TXT"}, {'L', "VOLUME     "}, {'D', "BETA    TXT"},
      {'A', "ALPHA   TXT"}, {'D', "GAMMA      "}, {'D', "BETA    TXT"}, {'I', "DELTA   DOC"},
      {'I', "GAMMA      "},
  };
  // Where each name is found, and each entry's flag, after every step.
  const EntryIndex where[] = {0, 1, NoEntry, 3, 1, 5, 3, 7};
  for (std::size_t reserved : {0u, 9u, 5000u}) {
    for (std::size_t lookAfter = 0; lookAfter <= std::size(steps); ++lookAfter) {
      Listing listing;
      listing.Reserve(reserved);
      std::vector<bool> added;
      for (std::size_t s = 0; s < std::size(steps); ++s) {
        if (s == lookAfter) static_cast<void>(listing.Find(Name("NOTHING    ")));
        const Step& step = steps[s];
        if (step.Kind == 'A') listing.Add(Name(step.Name));
        if (step.Kind == 'D') listing.AddDistinct(Name(step.Name));
        if (step.Kind == 'L') listing.Add(Name(step.Name), true);
        if (step.Kind == 'I') added.push_back(listing.AddIfAbsent(Name(step.Name)));
      }
      SCOPED_TRACE(testing::Message() << "reserved " << reserved << ", looked up after step " << lookAfter);
      EXPECT_EQ(added, (std::vector<bool>{true, false}));
      ASSERT_EQ(listing.Size(), 8u);
      for (std::size_t s = 0; s < 8; ++s) {
        EXPECT_EQ(listing.Find(Name(steps[s].Name)), where[s]) << steps[s].Name;
        EXPECT_EQ(listing.IsFoundByName(static_cast<EntryIndex>(s)), where[s] == s) << s;
      }
      EXPECT_TRUE(listing.IsReachedByName(1));
      EXPECT_FALSE(listing.IsReachedByName(0));  // "." is no plain name
    }
  }
}

// A directory's worth of distinct names, looked up only after all are added.
TEST(ListingTest, ManyDistinctNamesAreAllFound) {
  Listing listing;
  listing.Reserve(70000);
  char text[12];
  for (int i = 0; i < 70000; ++i) {
    std::snprintf(text, sizeof text, "F%07dTXT", i);
    listing.AddDistinct(Name(text));
  }
  for (int i = 0; i < 70000; i += 991) {
    std::snprintf(text, sizeof text, "F%07dTXT", i);
    EXPECT_EQ(listing.Find(Name(text)), static_cast<EntryIndex>(i));
    EXPECT_TRUE(listing.IsReachedByName(static_cast<EntryIndex>(i)));
  }
  EXPECT_EQ(listing.Find(Name("F0070000TXT")), NoEntry);
}

}  // namespace
