/*
 * Turns the SOURCE_DATE_EPOCH environment variable into a fixed TDateTime that FileTime hands out
 * in place of the clock. UseSourceDateEpoch checks the text, converts the seconds to a civil date
 * and stores the result in two atomics shared with FileTime. An unset, empty or rejected value
 * leaves both atomics as they were.
 */
#include "platform/SourceDateEpoch.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace nivellum {

namespace {

std::atomic<bool> Fixed{false};
std::atomic<TDateTime> FixedTime{0.0};

// 9999-12-31 23:59:59 UTC, the last second EncodeDate takes.
constexpr int64_t kLastSecond = 253402300799;

}  // namespace

std::string UseSourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0') return {};
  const std::string given = value;
  for (const char c : given) {
    // strtoll would take signs and leading blanks; refusing them here also keeps seconds from
    // being negative, so the divisions below need no rounding towards the past.
    if (c < '0' || c > '9') return "SOURCE_DATE_EPOCH is not a number of seconds: \"" + given + "\"";
  }
  errno = 0;
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  if (errno == ERANGE || seconds > kLastSecond)
    return "SOURCE_DATE_EPOCH lies past the year 9999: \"" + given + "\"";

  // The civil date of a day count since 1970-01-01, in the proleptic
  // Gregorian calendar (eras of 400 years, March first).
  const int64_t days = seconds / 86400;
  const int64_t secondOfDay = seconds % 86400;
  // Day 0 becomes 1 March of year 0, which puts a leap day at the end of its year. For days = 59,
  // z is 719527, era 4, yearOfEra 370 and dayOfYear 0: 1 March 1970.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  FixedTime = EncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                         static_cast<uint16_t>(day)) +
              EncodeTime(static_cast<uint16_t>(secondOfDay / 3600),
                         static_cast<uint16_t>(secondOfDay / 60 % 60),
                         static_cast<uint16_t>(secondOfDay % 60), 0);
  // Set after FixedTime, so a thread that sees the flag also sees the time.
  Fixed = true;
  return {};
}

TDateTime FileTime() {
  return Fixed ? FixedTime.load() : Now();
}

}  // namespace nivellum
