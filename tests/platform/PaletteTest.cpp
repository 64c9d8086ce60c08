/*
 * Checks palette creation, partial reads, copying and the search for the nearest colour, along
 * with the screen resolution setting. Ramp builds the logical palettes for most tests, with entry
 * i holding grey i, so an expected entry follows from its index. Handles made by CreatePalette,
 * CopyPalette or CreateHalftonePalette are released with DeleteObject at the end of a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Graphics.h"

namespace nivellum {
namespace {

TLogPalette Ramp(size_t count, uint16_t version = 0x300) {
  TLogPalette log;
  log.palVersion = version;
  for (size_t i = 0; i < count; ++i) {
    // The cast wraps after 255, so entry 256 of the oversized ramp is grey 0 again; only the
    // number of entries matters in that case.
    const auto v = static_cast<uint8_t>(i);
    log.palPalEntry.push_back({v, v, v, 0});
  }
  return log;
}

struct CreateCase {
  const char* Name;
  uint16_t Version;
  size_t Count;
  bool Created;
};

class CreatePaletteLimits : public testing::TestWithParam<CreateCase> {};

TEST_P(CreatePaletteLimits, AcceptsOnlyVersion300WithOneTo256Entries) {
  const CreateCase& c = GetParam();
  HPALETTE palette = CreatePalette(Ramp(c.Count, c.Version));
  EXPECT_EQ(palette != nullptr, c.Created);
  if (palette != nullptr) {
    // With a count of 0 and no buffer, the call copies nothing and returns the number of entries
    // in the palette.
    EXPECT_EQ(GetPaletteEntries(palette, 0, 0, nullptr), c.Count);
    EXPECT_TRUE(DeleteObject(palette));
  }
}

INSTANTIATE_TEST_SUITE_P(Palette, CreatePaletteLimits,
                         testing::Values(CreateCase{"empty", 0x300, 0, false},
                                         CreateCase{"one_entry", 0x300, 1, true},
                                         CreateCase{"full", 0x300, 256, true},
                                         CreateCase{"too_many", 0x300, 257, false},
                                         CreateCase{"wrong_version", 0x200, 16, false}),
                         [](const auto& row) { return std::string(row.param.Name); });

struct ReadCase {
  const char* Name;
  // Copied is the number of entries that should come back once Start and Count are held to the 16
  // entries of the palette.
  uint32_t Start, Count, Copied;
};

class PartialReads : public testing::TestWithParam<ReadCase> {};

TEST_P(PartialReads, CopyOnlyEntriesThatExist) {
  const ReadCase& c = GetParam();
  HPALETTE palette = CreatePalette(Ramp(16));
  // The filler has 9 in the flags byte, where ramp entries have 0, so even grey 9 cannot be
  // mistaken for it. With 300 elements there is room for the largest request and the check one
  // past the copy.
  std::vector<PALETTEENTRY> entries(300, PALETTEENTRY{9, 9, 9, 9});
  EXPECT_EQ(GetPaletteEntries(palette, c.Start, c.Count, entries.data()), c.Copied);
  for (uint32_t i = 0; i < c.Copied; ++i) {
    const auto v = static_cast<uint8_t>(c.Start + i);
    EXPECT_EQ(entries[i], (PALETTEENTRY{v, v, v, 0}));
  }
  EXPECT_EQ(entries[c.Copied], (PALETTEENTRY{9, 9, 9, 9}));  // nothing past the copy
  DeleteObject(palette);
}

// In "tail" only 16 - 10 = 6 of the ten entries exist. In "start_far_beyond" the sum of start and
// count wraps to 84 in 32 bits, so the start must be compared with the size by itself.
INSTANTIATE_TEST_SUITE_P(Palette, PartialReads,
                         testing::Values(ReadCase{"all", 0, 16, 16},
                                         ReadCase{"ask_for_256_of_16", 0, 256, 16},
                                         ReadCase{"tail", 10, 10, 6},
                                         ReadCase{"start_at_end", 16, 4, 0},
                                         ReadCase{"start_far_beyond", 0xFFFFFFF0u, 100, 0},
                                         ReadCase{"none_asked", 3, 0, 0}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(Palette, EmptyHandlesAndCopies) {
  PALETTEENTRY entry;
  EXPECT_EQ(GetPaletteEntries(nullptr, 0, 1, &entry), 0u);
  EXPECT_EQ(GetPaletteEntries(nullptr, 0, 0, nullptr), 0u);
  EXPECT_FALSE(DeleteObject(nullptr));
  EXPECT_EQ(CopyPalette(nullptr), nullptr);

  HPALETTE original = CreatePalette(Ramp(4));
  HPALETTE copy = CopyPalette(original);
  ASSERT_NE(copy, nullptr);
  // The copy must be a separate object, or deleting the original below would take it away too.
  EXPECT_NE(copy, original);
  DeleteObject(original);  // the copy lives on
  PALETTEENTRY entries[4];
  ASSERT_EQ(GetPaletteEntries(copy, 0, 4, entries), 4u);
  EXPECT_EQ(entries[3], (PALETTEENTRY{3, 3, 3, 0}));
  DeleteObject(copy);
}

struct NearestCase {
  const char* Name;
  TColor Color;
  uint32_t Index;
};

class Nearest : public testing::TestWithParam<NearestCase> {};

TEST_P(Nearest, SquaredDistanceLowestIndexWinsTies) {
  // Entry 4 repeats entry 1, so a search that let a later equal match win would return 4 for that
  // colour.
  const PALETTEENTRY entries[] = {{0, 0, 0, 0},   {10, 10, 10, 0}, {20, 20, 20, 0},
                                  {255, 0, 0, 0}, {10, 10, 10, 0}, {0, 0, 255, 0}};
  EXPECT_EQ(NearestPaletteIndex(entries, 6, GetParam().Color), GetParam().Index);
}

// Ties come out equal in squared distance: 0x050505 is 3 * 25 = 75 from both entry 0 and entry 1,
// and 0x0F0F0F is 75 from entries 1 and 2. RGB(200, 30, 30) is 4825 from red but 32600 from entry
// 2.
INSTANTIATE_TEST_SUITE_P(Palette, Nearest,
                         testing::Values(NearestCase{"exact", 0x141414, 2},
                                         NearestCase{"tie_between_0_and_1", 0x050505, 0},
                                         NearestCase{"tie_between_1_and_2", 0x0F0F0F, 1},
                                         NearestCase{"duplicate_entry_first_wins", 0x0A0A0A, 1},
                                         NearestCase{"red", RGB(200, 30, 30), 3},
                                         // TColor keeps blue in the high byte.
                                         NearestCase{"blue", 0xFF0000, 5}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(Palette, NearestInEmptyListIsZero) {
  // Zero is also a valid index, so the result alone does not tell an empty list from a match on
  // the first entry.
  EXPECT_EQ(NearestPaletteIndex(nullptr, 0, 0xFFFFFF), 0u);
}

TEST(Palette, GreyLevelsLandOnTheirOwnIndexInTheIdentityRamp) {
  const TLogPalette ramp = Ramp(256);
  for (uint32_t g = 0; g < 256; ++g) {
    EXPECT_EQ(NearestPaletteIndex(ramp.palPalEntry.data(), 256, g * 0x010101u), g);
  }
}

TEST(Palette, HalftoneIsRecognisedByItsEntries) {
  HPALETTE halftone = CreateHalftonePalette();
  ASSERT_EQ(GetPaletteEntries(halftone, 0, 0, nullptr), 256u);
  EXPECT_TRUE(IsHalftonePalette(halftone));
  std::vector<PALETTEENTRY> entries(256);
  GetPaletteEntries(halftone, 0, 256, entries.data());
  // Black and white are both in it, exactly.
  EXPECT_EQ(entries[NearestPaletteIndex(entries.data(), 256, clBlack)], (PALETTEENTRY{0, 0, 0, 0}));
  EXPECT_EQ(entries[NearestPaletteIndex(entries.data(), 256, clWhite)],
            (PALETTEENTRY{255, 255, 255, 0}));

  TLogPalette changed;
  changed.palPalEntry = entries;
  // Flips the lowest bit of one channel in one entry. The palette is no longer the halftone one,
  // so the check has to compare every entry and not just the count, which the grey ramp below
  // shares.
  changed.palPalEntry[100].peGreen ^= 1;
  HPALETTE other = CreatePalette(changed);
  EXPECT_FALSE(IsHalftonePalette(other));
  HPALETTE grey = CreatePalette(Ramp(256));
  EXPECT_FALSE(IsHalftonePalette(grey));
  EXPECT_FALSE(IsHalftonePalette(nullptr));
  DeleteObject(halftone);
  DeleteObject(other);
  DeleteObject(grey);
}

TEST(Palette, ScreenResolutionIgnoresNonsense) {
  // The setting is shared by the whole process, so the old value is kept and put back at the end
  // for the tests that run later.
  const int old = ScreenPixelsPerInch();
  SetScreenPixelsPerInch(120);
  EXPECT_EQ(ScreenPixelsPerInch(), 120);
  // Zero is ignored and not replaced by a default, so the 120 set before must remain.
  SetScreenPixelsPerInch(0);
  EXPECT_EQ(ScreenPixelsPerInch(), 120);
  SetScreenPixelsPerInch(old);
}

}  // namespace
}  // namespace nivellum
