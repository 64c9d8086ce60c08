/*
 * Provides text formatting, path splitting, date and time conversion, a tick counter and error
 * texts on top of a few functions each system supplies. Both forms of Format end in FormatCore,
 * which parses the pattern and draws its arguments from an ArgumentSource, either a typed array or
 * a va_list. Dates pass through a day count from year 1, shifted by kDateDelta to and from
 * TDateTime. The tick counter's replaceable source is the state shared between calls, and a mutex
 * guards it.
 */
#include "platform/SysUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Exceptions.h"
#include "platform/SysUtilsBackend.h"

namespace nivellum {

// ---------------------------------------------------------------------------
// Format

namespace {

// Both messages must contain "%s": ThrowFormat puts the pattern in its place, and without it the
// replace itself would throw std::out_of_range.
constexpr const char* kFormatError = "Format '%s' invalid or incompatible with argument";
constexpr const char* kNoArgument = "No argument for format '%s'";

// Supplies the argument for a conversion: index is the argument's number,
// type the conversion character ('*' for a width or precision).
class ArgumentSource {
 public:
  virtual ~ArgumentSource() = default;
  // Returns nullptr when there is no such argument. The record may be overwritten by the next
  // call, so the caller must finish with it first.
  virtual const TVarRec* Get(size_t index, char type) = 0;
};

[[noreturn]] void ThrowFormat(const char* message, const char* pattern) {
  std::string text = message;
  text.replace(text.find("%s"), 2, pattern);
  throw EConvertError(text);
}

// Text as long as the width or longer stays whole, and a width of -1 or 0 adds nothing. Width
// counts bytes, not characters.
std::string Pad(std::string text, int width, bool left) {
  if (width > 0 && text.size() < static_cast<size_t>(width)) {
    const std::string fill(static_cast<size_t>(width) - text.size(), ' ');
    text = left ? text + fill : fill + text;
  }
  return text;
}

std::string Digits(uint64_t value, unsigned base) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  // The loop runs at least once, so 0 gives "0". In base 16, 255 gives 15 and again 15, hence
  // "FF".
  do {
    digits.insert(digits.begin(), kDigits[value % base]);
    value /= base;
  } while (value != 0);
  return digits;
}

// At least precision digits; unlike C, a precision of 0 keeps the digit of 0.
std::string Integer(bool negative, uint64_t magnitude, unsigned base, int precision) {
  std::string digits = Digits(magnitude, base);
  if (precision > 0 && digits.size() < static_cast<size_t>(precision)) {
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  }
  // The sign goes on after the zeros and does not count as a digit: -5 with precision 3 gives
  // "-005".
  return negative ? "-" + digits : digits;
}

// Reads conversions of the form %[index:][-][width][.precision]type, where each number may also be
// a '*' that takes its value from the arguments. Other text is copied as it stands, and a
// malformed conversion raises EConvertError.
std::string FormatCore(const char* pattern, ArgumentSource& source) {
  std::string out;
  size_t next = 0;
  const char* p = pattern;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += *p++;
      continue;
    }
    // Returns false without moving p when neither a digit nor '*' stands there, which lets the
    // caller tell a missing number from 0.
    auto readNumber = [&](int& value) -> bool {
      if (*p == '*') {
        ++p;
        const TVarRec* arg = source.Get(next++, '*');
        if (arg == nullptr) ThrowFormat(kNoArgument, pattern);
        if (arg->Kind == TVarRec::TKind::Signed32 || arg->Kind == TVarRec::TKind::Signed64) {
          value = static_cast<int>(arg->Int);
        } else if (arg->Kind == TVarRec::TKind::Unsigned32 ||
                   arg->Kind == TVarRec::TKind::Unsigned64) {
          value = static_cast<int>(arg->UInt);
        } else {
          ThrowFormat(kFormatError, pattern);
        }
        return true;
      }
      if (*p < '0' || *p > '9') return false;
      value = 0;
      while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        // Checked after each digit, so value stays far below the range of int however long the
        // number is.
        if (value > 100000) ThrowFormat(kFormatError, pattern);
      }
      return true;
    };

    int width = -1;
    int precision = -1;
    bool left = false;
    int number = 0;
    // The first number is an argument index if ':' follows, otherwise the width. In "%1:-6d" the 1
    // goes to next, then '-' and the width 6 are read, and the following conversion continues with
    // argument 2. A leading zero is no flag: "%08d" pads with blanks.
    bool haveNumber = readNumber(number);
    if (haveNumber && *p == ':') {
      ++p;
      next = static_cast<size_t>(number);
      haveNumber = false;
    }
    if (!haveNumber && *p == '-') {
      left = true;
      ++p;
    }
    if (haveNumber || readNumber(number)) width = number;
    // A '*' can supply a negative width: -8 means a width of 8 with the text on the left. -1
    // remains the mark for no width.
    if (width < 0 && width != -1) {
      left = true;
      width = -width;
    }
    if (*p == '.') {
      ++p;
      if (!readNumber(precision)) precision = 0;
    }
    // Capital type letters mean the same as small ones; %x prints capital digits either way.
    const char type = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    // Must come before the step past the type, which would otherwise carry p beyond the
    // terminator.
    if (type == '\0') ThrowFormat(kFormatError, pattern);
    ++p;
    const TVarRec* arg = source.Get(next++, type);
    if (arg == nullptr) ThrowFormat(kNoArgument, pattern);

    using K = TVarRec::TKind;
    const bool isSigned = arg->Kind == K::Signed32 || arg->Kind == K::Signed64;
    const bool isUnsigned = arg->Kind == K::Unsigned32 || arg->Kind == K::Unsigned64;
    std::string text;
    switch (type) {
      case 'd':
        if (isSigned) {
          const bool negative = arg->Int < 0;
          // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude
          // of 2^63 does not fit the signed type.
          const uint64_t magnitude =
              negative ? 0 - static_cast<uint64_t>(arg->Int) : static_cast<uint64_t>(arg->Int);
          text = Integer(negative, magnitude, 10, precision);
        } else if (isUnsigned) {
          text = Integer(false, arg->UInt, 10, precision);
        } else {
          ThrowFormat(kFormatError, pattern);
        }
        break;
      case 'u':
      case 'x': {
        // Negative values show their two's complement in the argument's width.
        uint64_t value;
        if (isUnsigned) {
          value = arg->UInt;
        } else if (isSigned) {
          // The cast to 32 bits makes an int of -1 print as 4294967295, or FFFFFFFF under %x;
          // without it the sign extension to 64 bits would show.
          value = arg->Kind == K::Signed32 ? static_cast<uint32_t>(arg->Int)
                                           : static_cast<uint64_t>(arg->Int);
        } else {
          ThrowFormat(kFormatError, pattern);
        }
        text = Integer(false, value, type == 'u' ? 10 : 16, precision);
        break;
      }
      case 's':
        if (arg->Kind != K::String) ThrowFormat(kFormatError, pattern);
        text = std::string(arg->Text);
        if (precision >= 0 && text.size() > static_cast<size_t>(precision)) {
          text.resize(static_cast<size_t>(precision));
        }
        break;
      case 'p':
        if (arg->Kind != K::Pointer) ThrowFormat(kFormatError, pattern);
        // Two digits for each byte, so addresses have the same length whatever their value.
        text = Integer(false, reinterpret_cast<uintptr_t>(arg->Ptr), 16, 2 * sizeof(void*));
        break;
      case 'e':
      case 'f':
      case 'g': {
        double value;
        if (arg->Kind == K::Double) {
          value = arg->Real;
        } else if (isSigned) {
          value = static_cast<double>(arg->Int);
        } else if (isUnsigned) {
          value = static_cast<double>(arg->UInt);
        } else {
          ThrowFormat(kFormatError, pattern);
        }
        // Large enough for the longest %f result: a sign, 309 digits, the point and 18 decimals.
        char buffer[512];
        if (type == 'f') {
          std::snprintf(buffer, sizeof buffer, "%.*f", precision < 0 ? 2 : std::min(precision, 18),
                        value);
        } else if (type == 'e') {
          // Precision counts significant digits here, whereas snprintf counts those after the
          // point, hence digits - 1: 1234.5 under "%.3e" gives 1.23E+03.
          const int digits = precision < 0 ? 15 : std::clamp(precision, 1, 18);
          std::snprintf(buffer, sizeof buffer, "%.*E", digits - 1, value);
        } else {
          const int digits = precision < 0 ? 15 : std::clamp(precision, 1, 18);
          std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
        }
        text = buffer;
        break;
      }
      default:
        ThrowFormat(kFormatError, pattern);
    }
    out += Pad(std::move(text), width, left);
  }
  return out;
}

// Serves arguments in whatever order the pattern asks for. The requested type is ignored because
// each record carries its own, which FormatCore checks. The array is borrowed and must outlive the
// source.
class ArraySource : public ArgumentSource {
 public:
  ArraySource(const TVarRec* args, size_t count) : FArgs(args), FCount(count) {}
  const TVarRec* Get(size_t index, char) override {
    return index < FCount ? &FArgs[index] : nullptr;
  }

 private:
  const TVarRec* FArgs;
  size_t FCount;
};

// The C variadic form can only trust the pattern for the argument types.
class VaListSource : public ArgumentSource {
 public:
  explicit VaListSource(va_list& list) : FList(list) {}
  const TVarRec* Get(size_t index, char type) override {
    // An index further ahead is refused too, since the types of the arguments to be skipped are
    // unknown.
    if (index != FNext) return nullptr;  // a va_list cannot be rewound
    ++FNext;
    // va_arg has to name the type after the default promotions, hence int, unsigned and double.
    // 64-bit integers need the typed form of Format.
    switch (type) {
      case '*':
      case 'd':
        FCurrent = TVarRec(va_arg(FList, int));
        break;
      case 'u':
      case 'x':
        FCurrent = TVarRec(va_arg(FList, unsigned));
        break;
      case 's':
        FCurrent = TVarRec(va_arg(FList, const char*));
        break;
      case 'p':
        FCurrent = TVarRec(va_arg(FList, const void*));
        break;
      case 'e':
      case 'f':
      case 'g':
        FCurrent = TVarRec(va_arg(FList, double));
        break;
      default:
        return nullptr;
    }
    return &FCurrent;
  }

 private:
  va_list& FList;
  size_t FNext = 0;
  // One record reused for each argument; the 0 is a placeholder, as TVarRec has no default
  // constructor.
  TVarRec FCurrent{0};
};

}  // namespace

std::string FormatArgs(const char* pattern, const TVarRec* args, size_t count) {
  ArraySource source(args, count);
  return FormatCore(pattern, source);
}

std::string Format(const char* pattern, ...) {
  va_list list;
  va_start(list, pattern);
  // FormatCore throws on a bad pattern, and va_end has to run on that path as well.
  try {
    VaListSource source(list);
    std::string result = FormatCore(pattern, source);
    va_end(list);
    return result;
  } catch (...) {
    va_end(list);
    throw;
  }
}

std::string IntToStr(int64_t value) {
  return std::to_string(value);
}

// The bytes are compared as unsigned, since those of UTF-8 text from 128 up would be negative in a
// signed char and pass for blanks. Text of nothing but blanks gives an empty string.
std::string Trim(const std::string& s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && static_cast<unsigned char>(s[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ') --last;
  return s.substr(first, last - first);
}

std::string BaseName(const std::string& path) {
  const size_t drive = DriveLength(path);
  // at stands one past the character examined, so it is also where the name begins: in "dir/a.png"
  // the separator is found at 4. A path ending in a separator gives an empty name.
  for (size_t at = path.size(); at > drive; --at)
    if (IsPathDelimiter(path[at - 1])) return path.substr(at);
  return path.substr(drive);
}

// Cuts at the last separator: "dir/a.png" gives "dir", "/a.png" gives "/" and "a.png" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t drive = DriveLength(path);
  for (size_t at = path.size(); at > drive; --at) {
    if (!IsPathDelimiter(path[at - 1])) continue;
    // A root keeps its separator, as "/" and "C:\" do.
    return path.substr(0, at - 1 == drive ? at : at - 1);
  }
  return drive > 0 ? path.substr(0, drive) : ".";
}

// ---------------------------------------------------------------------------
// Dates

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// Days from 1 January of year 1 to 30 December 1899, the day of TDateTime 0.
constexpr int64_t kDateDelta = 693594;

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// month must lie in 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1 January of year 1 (day 1) to the given date.
int64_t DayNumber(int year, int month, int day) {
  int64_t days = day;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  const int64_t y = year - 1;
  // The years before this one contribute 365 days each plus their leap days. For 1 January 1900
  // that is 693135 + 474 - 18 + 4 + 1 = 693596, which less kDateDelta is TDateTime 2.
  return y * 365 + y / 4 - y / 100 + y / 400 + days;
}

// Splits a TDateTime into whole days since 1 January of year 1 (day 1) and the
// milliseconds of the time of day. The day is the integer part; the fraction,
// whatever the sign, is the time of that day. Rounding to the millisecond may
// carry into the next day.
bool Split(TDateTime value, int64_t& dayNumber, int64_t& msOfDay) {
  // Keeps out NaN, infinities and values whose conversion to an integer could overflow. The limit
  // leaves room for the whole range to year 9999, which ends at day 2958465.
  if (!std::isfinite(value) || std::fabs(value) > 4.0e6) return false;
  const double whole = std::trunc(value);
  int64_t day = static_cast<int64_t>(whole);
  // The fraction counts forward even below zero: -1.25 is day -1, 29 December 1899, at 06:00.
  int64_t ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMSecsPerDay));
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    day += value < 0 ? -1 : 1;
  }
  dayNumber = day + kDateDelta;
  msOfDay = ms;
  return true;
}

}  // namespace

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& result) {
  // The month is tested before DaysInMonth is called with it, so this order matters. On failure
  // result keeps its old value.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  result = static_cast<double>(DayNumber(year, month, day) - kDateDelta);
  return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond,
                   TDateTime& result) {
  if (hour >= 24 || minute >= 60 || second >= 60 || millisecond >= 1000) return false;
  // Summing whole milliseconds first leaves a single rounding, in the division: 18:00 is 64800000
  // / 86400000 = 0.75.
  const int64_t ms = ((hour * 60 + minute) * 60 + second) * 1000LL + millisecond;
  result = static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
  return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
  TDateTime result;
  if (!TryEncodeDate(year, month, day, result)) throw EConvertError(SDateEncodeError);
  return result;
}

TDateTime EncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond) {
  TDateTime result;
  if (!TryEncodeTime(hour, minute, second, millisecond, result)) {
    throw EConvertError(STimeEncodeError);
  }
  return result;
}

void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day) {
  // All three stay 0 when the value holds no date, and callers can tell by that, as a real date
  // has none of them 0.
  year = month = day = 0;
  int64_t dayNumber;
  int64_t ms;
  if (!Split(value, dayNumber, ms) || dayNumber < 1 || dayNumber > DayNumber(9999, 12, 31)) {
    return;  // outside years 1 to 9999: no date
  }
  // Whole 400-, 100- and 4-year cycles, then single years.
  int64_t d = dayNumber - 1;
  int64_t y = 1 + 400 * (d / 146097);
  d %= 146097;
  // The last day of a 400-year cycle has d = 146096, which divides to 4; the cap keeps 31 December
  // 2000 in its own century.
  int64_t centuries = std::min<int64_t>(d / 36524, 3);
  y += 100 * centuries;
  d -= centuries * 36524;
  y += 4 * (d / 1461);
  d %= 1461;
  // The same cap for day 1460, the last of a four-year cycle, which would otherwise fall into the
  // next year.
  int64_t years = std::min<int64_t>(d / 365, 3);
  y += years;
  d -= years * 365;
  int m = 1;
  while (d >= DaysInMonth(static_cast<int>(y), m)) d -= DaysInMonth(static_cast<int>(y), m++);
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d + 1);
}

void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second,
                uint16_t& millisecond) {
  int64_t dayNumber;
  int64_t ms = 0;
  // A value Split refuses reads as midnight. Unlike DecodeDate, this does not require the day to
  // lie within years 1 to 9999.
  if (!Split(value, dayNumber, ms)) ms = 0;
  hour = static_cast<uint16_t>(ms / 3600000);
  minute = static_cast<uint16_t>(ms / 60000 % 60);
  second = static_cast<uint16_t>(ms / 1000 % 60);
  millisecond = static_cast<uint16_t>(ms % 1000);
}

// ---------------------------------------------------------------------------
// Tick counter

namespace {

// Built on first use, so the tick functions also work while other static objects are still being
// constructed.
std::mutex& TickMutex() {
  static std::mutex mutex;
  return mutex;
}

// To be touched only with TickMutex held.
std::function<uint32_t()>& TickSource() {
  static std::function<uint32_t()> source;
  return source;
}

}  // namespace

uint32_t GetTickCount() {
  std::function<uint32_t()> source;
  {
    std::lock_guard lock(TickMutex());
    // A copy keeps the function alive if another thread replaces the source during the call.
    source = TickSource();
  }
  // Called outside the lock, so a source may replace itself.
  if (source) return source();
  return SystemTickCount();
}

// A call already under way in another thread may still be using the earlier source after this
// returns.
void SetTickCountSource(std::function<uint32_t()> source) {
  std::lock_guard lock(TickMutex());
  TickSource() = std::move(source);
}

// Appends the file name, and the reason if there is one, to a write error's message, as in:
// message ("a.png": reason). Other exceptions give their message alone.
std::string ErrorText(const std::exception& error) {
  std::string text = error.what();
  if (const auto* write = dynamic_cast<const EWriteError*>(&error);
      write != nullptr && !write->FileName().empty()) {
    text += " (\"" + write->FileName() + "\"";
    if (!write->Reason().empty()) text += ": " + write->Reason();
    text += ")";
  }
  return text;
}

}  // namespace nivellum
