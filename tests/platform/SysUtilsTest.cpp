/*
 * Checks text formatting, path and string helpers, date and time conversion and the tick counter
 * against fixed results, largely through tables of named rows. Dates are doubles that count days,
 * with the time of day as the fraction; DecodeDate and DecodeTime each take the same value and
 * must agree on how it is rounded. The rows of the Format table call Format while gtest builds its
 * list of tests, so an exception there comes before the first test runs. The source of the tick
 * counter is shared by the whole process, and the test that replaces it has to put it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace nivellum {
namespace {

// ---------------------------------------------------------------------------
// Format

struct FormatCase {
  // Becomes part of the test's name in gtest, so it must be unique in its table and made of
  // letters, digits and underscores. The same holds for the other tables here.
  const char* Name;
  // Holds the finished text and not the arguments, whose number and types differ from row to row.
  std::string Result;
  const char* Expected;
};

class FormatTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, Formats) {
  EXPECT_EQ(GetParam().Result, GetParam().Expected);
}

// Width counts every character, precision only digits: "%5d" of -42 gets two blanks, "%.3d" of -5
// becomes -005. For a string, precision is the most characters kept. Hex digits are upper case,
// and a negative int shows its 32 bits. An index also moves the place from which later conversions
// go on: "%1:s-%0:s-%s" takes b, then a, then the argument after a, which is b again.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FormatTable,
    testing::Values(FormatCase{"plain_text", Format("no conversions"), "no conversions"},
                    FormatCase{"percent", Format("100%%"), "100%"},
                    FormatCase{"negative_width", Format("[%5d]", -42), "[  -42]"},
                    FormatCase{"left_justified", Format("[%-5d]", 42), "[42   ]"},
                    FormatCase{"precision_pads_zeros", Format("%.3d", 7), "007"},
                    FormatCase{"precision_after_sign", Format("%.3d", -5), "-005"},
                    FormatCase{"precision_zero_keeps_zero", Format("%.0d", 0), "0"},
                    FormatCase{"width_and_precision_zero_keep_zero", Format("[%3.0d]", 0), "[  0]"},
                    FormatCase{"width_filled_by_the_digits", Format("[%3.0d]", 255), "[255]"},
                    FormatCase{"int64", Format("%d", int64_t{-9000000000}), "-9000000000"},
                    FormatCase{"unsigned_of_negative_int", Format("%u", -1), "4294967295"},
                    FormatCase{"hex_upper", Format("%x", 255), "FF"},
                    FormatCase{"hex_precision", Format("%.4x", 0xAB), "00AB"},
                    FormatCase{"hex_of_negative_int", Format("%x", -1), "FFFFFFFF"},
                    FormatCase{"uppercase_type", Format("%D", 12), "12"},
                    FormatCase{"string", Format("<%s>", std::string("abc")), "<abc>"},
                    FormatCase{"string_width", Format("<%5s>", "abc"), "<  abc>"},
                    FormatCase{"string_left", Format("<%-5s>", "abc"), "<abc  >"},
                    FormatCase{"string_precision_cuts", Format("<%.2s>", "abc"), "<ab>"},
                    FormatCase{"star_width", Format("[%*d]", 4, 1), "[   1]"},
                    FormatCase{"argument_index", Format("%1:s-%0:s-%s", "a", "b"), "b-a-b"},
                    FormatCase{"path_message",
                               Format("Cannot create file \"%s\". %s", "/x/y", "Is a directory"),
                               "Cannot create file \"/x/y\". Is a directory"},
                    FormatCase{"fixed_default_two", Format("%f", 1.0), "1.00"}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST(Format, CVariadicFormReadsBasicTypes) {
  // The type of the pointer selects the C-variadic form. That form is not told the types of its
  // arguments, so each conversion decides what is read: an int for %d, an unsigned for %u, a char
  // pointer for %s.
  std::string (*variadic)(const char*, ...) = &Format;
  // Two blanks of text, then a field of three that holds the zero, make four blanks before the 0.
  EXPECT_EQ(variadic("  %3.0d  ", 0), "    0  ");
  EXPECT_EQ(variadic("%s=%u %x", "k", 7u, 255u), "k=7 FF");
}

TEST(Format, MismatchAndMissingArgumentsRaise) {
  try {
    Format("%d", "text");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Format '%d' invalid or incompatible with argument");
  }
  // A number is not turned into text for %s. The lines below cover too few arguments, an unknown
  // letter and a format that ends right after the percent sign.
  EXPECT_THROW(Format("%s", 5), EConvertError);
  EXPECT_THROW(Format("%d %d", 5), EConvertError);
  EXPECT_THROW(Format("%q", 5), EConvertError);
  EXPECT_THROW(Format("%", 5), EConvertError);
}

TEST(SysUtils, IntToStrAndTrim) {
  EXPECT_EQ(IntToStr(0), "0");
  // One below the smallest 32-bit int, which would wrap to 2147483647 if the value were narrowed
  // on the way.
  EXPECT_EQ(IntToStr(-2147483649LL), "-2147483649");
  // Control bytes such as 1 and 31 count as blanks at the ends; the blank between a and b stays.
  EXPECT_EQ(Trim(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(Trim("   "), "");
  // Bytes above 127 are text, not blanks.
  EXPECT_EQ(Trim("\xe9 "), "\xe9");
}

// Each row gives the parts on POSIX, where '\' and ':' are parts of a name,
// and on Windows, where '\' separates folders and "C:" names a drive.
struct PathCase {
  const char* Name;
  const char* Path;
  const char* Base;
  const char* Directory;
  const char* WindowsBase;
  const char* WindowsDirectory;
};

#ifdef _WIN32
// A constant rather than a second table, so that both sets of columns are compiled on every
// system.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

class PathParts : public testing::TestWithParam<PathCase> {};

TEST_P(PathParts, SplitAtTheLastSeparator) {
  const PathCase& row = GetParam();
  EXPECT_EQ(BaseName(row.Path), kWindows ? row.WindowsBase : row.Base);
  EXPECT_EQ(DirectoryOf(row.Path), kWindows ? row.WindowsDirectory : row.Directory);
}

// The separator at the cut belongs to neither part, except at a root: "out/grey.png" gives "out",
// but "/grey.png" keeps "/" and, on Windows, "Z:\grey.png" keeps "Z:\", because "Z:" alone means
// the current folder of that drive. A path without a folder gives ".", which can be used as a
// folder where an empty text could not. A drive is one letter and a colon at the very start, so
// "1:grey.png" and "out/a:b.png" keep their colons in the name.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathParts,
    testing::Values(
        PathCase{"bare_name", "grey.png", "grey.png", ".", "grey.png", "."},
        PathCase{"relative", "out/grey.png", "grey.png", "out", "grey.png", "out"},
        PathCase{"deeper", "a/b/grey.png", "grey.png", "a/b", "grey.png", "a/b"},
        PathCase{"in_the_root", "/grey.png", "grey.png", "/", "grey.png", "/"},
        PathCase{"folder_with_separator", "out/", "", "out", "", "out"},
        PathCase{"empty", "", "", ".", "", "."},
        PathCase{"backslashes", "pics\\a\\grey.png", "pics\\a\\grey.png", ".", "grey.png",
                 "pics\\a"},
        PathCase{"mixed_separators", "out/pics\\grey.png", "pics\\grey.png", "out", "grey.png",
                 "out/pics"},
        PathCase{"drive_and_folder", "C:\\pics\\grey.png", "C:\\pics\\grey.png", ".", "grey.png",
                 "C:\\pics"},
        PathCase{"in_a_drive_root", "Z:\\grey.png", "Z:\\grey.png", ".", "grey.png", "Z:\\"},
        PathCase{"in_a_drive_root_forward", "z:/grey.png", "grey.png", "z:", "grey.png", "z:/"},
        PathCase{"drive_relative", "C:grey.png", "C:grey.png", ".", "grey.png", "C:"},
        PathCase{"drive_alone", "C:", "C:", ".", "", "C:"},
        PathCase{"colon_in_a_name", "out/a:b.png", "a:b.png", "out", "a:b.png", "out"},
        PathCase{"colon_after_a_digit", "1:grey.png", "1:grey.png", ".", "1:grey.png", "."},
        PathCase{"in_the_root_backslash", "\\grey.png", "\\grey.png", ".", "grey.png", "\\"},
        PathCase{"unc_share", "\\\\host\\share\\grey.png", "\\\\host\\share\\grey.png", ".",
                 "grey.png", "\\\\host\\share"}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST(SysUtils, ExpandFileName) {
  // Two dots take away the folder before them and a single dot goes: b disappears, c stays.
  EXPECT_EQ(ExpandFileName("/a/b/../c/./d"), "/a/c/d");
  EXPECT_EQ(ExpandFileName("grey.png"), (std::filesystem::current_path() / "grey.png").string());
}

TEST(SysUtils, SysErrorMessageDropsTrailingFullStop) {
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
  const std::string text = SysErrorMessage(EACCES);
  // Stops the test here if the text is empty, as back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), ' ');
}

// ---------------------------------------------------------------------------
// Dates

struct DateCase {
  const char* Name;
  uint16_t Year, Month, Day;
  // Whole days from 30 December 1899, negative before it. 1 January 1900 is 2, and 1 March is 2 +
  // 31 + 28 = 61, since 1900 had no 29 February.
  double Serial;
};

class DateTable : public testing::TestWithParam<DateCase> {};

TEST_P(DateTable, EncodesToSerialAndBack) {
  const DateCase& c = GetParam();
  // Exact comparison is right here, as a double holds whole numbers of this size without rounding.
  EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Serial);
  uint16_t y, m, d;
  DecodeDate(c.Serial, y, m, d);
  EXPECT_EQ(y, c.Year);
  EXPECT_EQ(m, c.Month);
  EXPECT_EQ(d, c.Day);
}

// Serial numbers from Python's datetime: (date - date(1899, 12, 30)).days.
INSTANTIATE_TEST_SUITE_P(Calendar, DateTable,
                         testing::Values(DateCase{"epoch", 1899, 12, 30, 0},
                                         DateCase{"y1900", 1900, 1, 1, 2},
                                         DateCase{"no_leap_1900", 1900, 3, 1, 61},
                                         DateCase{"y2000", 2000, 1, 1, 36526},
                                         DateCase{"leap_2000", 2000, 2, 29, 36585},
                                         DateCase{"leap_2024", 2024, 2, 29, 45351},
                                         DateCase{"leap_1600", 1600, 2, 29, -109512},
                                         DateCase{"first_day", 1, 1, 1, -693593},
                                         DateCase{"last_day", 9999, 12, 31, 2958465}),
                         [](const auto& row) { return std::string(row.param.Name); });

struct BadDate {
  const char* Name;
  uint16_t Year, Month, Day;
};

class InvalidDate : public testing::TestWithParam<BadDate> {};

TEST_P(InvalidDate, RaisesDateEncodeError) {
  const BadDate& c = GetParam();
  try {
    EncodeDate(c.Year, c.Month, c.Day);
    // Reached only if EncodeDate returns; without it a missing exception would pass unnoticed.
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to date encode");
  }
  TDateTime unused = -7;
  // The same dates must be refused by the form that answers false and does not throw.
  EXPECT_FALSE(TryEncodeDate(c.Year, c.Month, c.Day, unused));
}

// Most rows lie one step outside a limit: years run from 1 to 9999, months from 1 to 12. 1900 is
// divisible by 100 but not by 400, so it has no 29 February.
INSTANTIATE_TEST_SUITE_P(
    Calendar, InvalidDate,
    testing::Values(BadDate{"feb29_common_year", 2023, 2, 29},
                    BadDate{"feb29_century", 1900, 2, 29}, BadDate{"year_zero", 0, 1, 1},
                    BadDate{"year_10000", 10000, 1, 1}, BadDate{"month_zero", 2024, 0, 1},
                    BadDate{"month_13", 2024, 13, 1}, BadDate{"day_zero", 2024, 1, 0},
                    BadDate{"april_31", 2024, 4, 31}),
    [](const auto& row) { return std::string(row.param.Name); });

struct BadTime {
  const char* Name;
  uint16_t Hour, Minute, Second, Millisecond;
};

class InvalidTime : public testing::TestWithParam<BadTime> {};

TEST_P(InvalidTime, RaisesTimeEncodeError) {
  const BadTime& c = GetParam();
  try {
    EncodeTime(c.Hour, c.Minute, c.Second, c.Millisecond);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to time encode");
  }
}

// One part at a time is one past its largest value while the others are 0, so a limit that is not
// checked fails under its own name. Second 60 is refused too, although a clock may show it in a
// leap second.
INSTANTIATE_TEST_SUITE_P(Clock, InvalidTime,
                         testing::Values(BadTime{"hour_24", 24, 0, 0, 0},
                                         BadTime{"minute_60", 0, 60, 0, 0},
                                         BadTime{"second_60", 0, 0, 60, 0},
                                         BadTime{"ms_1000", 0, 0, 0, 1000}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(Dates, TimeRoundTripsToTheMillisecondOnManyDays) {
  // Large serials leave fewer bits for the fraction; every millisecond pattern
  // below must still come back exactly.
  const uint16_t years[] = {1, 1899, 1970, 2026, 9999};
  // Near serial 2958465 neighbouring doubles are 2^-31 of a day apart, about 0.04 ms. That is far
  // below half a millisecond, so rounding to the nearest one finds the value that went in.
  const uint16_t times[][4] = {{0, 0, 0, 0},      {0, 0, 0, 1},      {12, 0, 0, 0},
                               {23, 59, 59, 999}, {13, 37, 42, 501}, {6, 0, 0, 999}};
  for (uint16_t year : years) {
    for (const auto& t : times) {
      // Before the epoch the time counts away from zero, as the fraction of
      // the negative day.
      const TDateTime date = EncodeDate(year, 12, 31);
      const TDateTime time = EncodeTime(t[0], t[1], t[2], t[3]);
      // Among these years only year 1 takes the minus: 31 December 1899 is already serial 1.
      const TDateTime value = date < 0 ? date - time : date + time;
      uint16_t y, mo, d, h, mi, s, ms;
      DecodeDate(value, y, mo, d);
      DecodeTime(value, h, mi, s, ms);
      EXPECT_EQ(y, year);
      EXPECT_EQ(mo, 12);
      EXPECT_EQ(d, 31);
      EXPECT_EQ(h, t[0]);
      EXPECT_EQ(mi, t[1]);
      EXPECT_EQ(s, t[2]);
      EXPECT_EQ(ms, t[3]) << year << " " << t[0] << ":" << t[1] << ":" << t[2];
    }
  }
}

TEST(Dates, RoundingCarriesIntoTheNextDay) {
  // Half a millisecond before midnight rounds to midnight of the next day,
  // and the date follows the time.
  const TDateTime value = EncodeDate(2024, 2, 28) + (86400000.0 - 0.4) / 86400000.0;
  uint16_t y, mo, d, h, mi, s, ms;
  // 86399999.6 ms rounds to 86400000, a full day. DecodeDate has to round before it takes the day;
  // dropping the fraction would pair 28 February with 0:00, a whole day too early.
  DecodeDate(value, y, mo, d);
  DecodeTime(value, h, mi, s, ms);
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(mo, 2);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(mi, 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(ms, 0);
}

TEST(Dates, NegativeSerialsCountTimeForwardFromTheDay) {
  uint16_t y, mo, d, h, mi, s, ms;
  // The whole part, -1, is 29 December 1899 and the fraction 0.25 is 6:00 on that day. Rounding
  // down to -2 would give 18:00 on the 28th instead.
  DecodeDate(-1.25, y, mo, d);
  DecodeTime(-1.25, h, mi, s, ms);
  EXPECT_EQ(y, 1899);
  EXPECT_EQ(mo, 12);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(mi, 0);
}

TEST(Dates, OutOfRangeDecodesToZeros) {
  // Starts at 1 so that zeros can come only from DecodeDate writing them.
  uint16_t y = 1, mo = 1, d = 1;
  DecodeDate(-700000, y, mo, d);
  // The parts are unsigned and add up as int, so a sum of 0 means that each is 0.
  EXPECT_EQ(y + mo + d, 0);
  // A NaN compares false with both limits, so it has to be turned away as well as numbers outside
  // them.
  DecodeDate(std::nan(""), y, mo, d);
  EXPECT_EQ(y + mo + d, 0);
}

TEST(Dates, NowIsTheLocalClock) {
  // Taken before Now(), and in whole seconds, so the expected value cannot be later than the clock
  // read next.
  const std::time_t before = std::time(nullptr);
  const TDateTime now = Now();
  // std::localtime rather than localtime_r, which Windows lacks: this case
  // checks the Win32 clock too, and the test runs on one thread.
  const std::tm local = *std::localtime(&before);
  // The seconds stop at 59 because tm_sec may be 60 in a leap second, which EncodeTime refuses.
  const TDateTime expected =
      EncodeDate(static_cast<uint16_t>(local.tm_year + 1900),
                 static_cast<uint16_t>(local.tm_mon + 1), static_cast<uint16_t>(local.tm_mday)) +
      EncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                 static_cast<uint16_t>(std::min(local.tm_sec, 59)), 0);
  // 1e-9 of a day is about 0.09 ms, room for the rounding of the sum. The upper limit is five
  // seconds, written in days.
  EXPECT_GE(now, expected - 1e-9);
  EXPECT_LT(now - expected, 5.0 / 86400);
}

// ---------------------------------------------------------------------------
// Tick counter

TEST(TickCount, SeamReplacesAndRestoresTheClock) {
  // Six ticks before the 32-bit counter returns to 0.
  uint32_t fake = 0xFFFFFFFAu;
  // Holds a reference to fake, so the source must be taken out again before this test returns.
  SetTickCountSource([&] { return fake; });
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFAu);
  fake = 100;  // after the wrap
  EXPECT_EQ(GetTickCount(), 100u);
  // Unsigned subtraction carries across the wrap: 6 ticks up to 0 and 100 after it make 106.
  EXPECT_EQ(GetTickCount() - 0xFFFFFFFAu, 106u);
  // An empty function brings the system's clock back.
  SetTickCountSource({});

  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto monotonic =
      static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  // The counter is read second, so it is at or after monotonic. If it ran behind, the unsigned
  // difference would be huge and fail.
  EXPECT_LT(GetTickCount() - monotonic, 1000u);
}

}  // namespace
}  // namespace nivellum
