#include "platform/SourceDateEpoch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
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
    if (c < '0' || c > '9') return "SOURCE_DATE_EPOCH is not a number of seconds: \"" + given + "\"";
  }
  errno = 0;
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  if (errno == ERANGE || seconds > kLastSecond)
    return "SOURCE_DATE_EPOCH lies past the year 9999: \"" + given + "\"";

  using seconds_type = std::chrono::seconds;
  using namespace std::chrono;
  const sys_seconds instant{seconds_type(seconds)};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds_type> time{instant - day};
  FixedTime = EncodeDate(static_cast<uint16_t>(static_cast<int>(date.year())),
                         static_cast<uint16_t>(static_cast<unsigned>(date.month())),
                         static_cast<uint16_t>(static_cast<unsigned>(date.day()))) +
              EncodeTime(static_cast<uint16_t>(time.hours().count()),
                         static_cast<uint16_t>(time.minutes().count()),
                         static_cast<uint16_t>(time.seconds().count()), 0);
  Fixed = true;
  return {};
}

TDateTime FileTime() {
  return Fixed ? FixedTime.load() : Now();
}

}  // namespace nivellum
