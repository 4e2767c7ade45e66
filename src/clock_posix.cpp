/*
 * Reads the wall clock with gettimeofday and splits it into calendar fields with the reentrant
 * localtime_r or gmtime_r; now() tries local time, then UTC, then the 1970 defaults of
 * LocalDateTime.
 */
#include <sys/time.h>

#include <ctime>

#include "clock.hpp"

namespace {

std::optional<LocalDateTime> read_clock(bool local) {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return std::nullopt;
  std::tm tm{};
  const std::time_t secs = tv.tv_sec;
  if ((local ? localtime_r(&secs, &tm) : gmtime_r(&secs, &tm)) == nullptr) return std::nullopt;
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = static_cast<unsigned>(tm.tm_mon + 1);
  t.day = static_cast<unsigned>(tm.tm_mday);
  t.hour = static_cast<unsigned>(tm.tm_hour);
  t.minute = static_cast<unsigned>(tm.tm_min);
  // A leap second (tm_sec of 60) is clamped to 59, so the 0..59 range of `second` holds.
  t.second = static_cast<unsigned>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  t.microsecond = static_cast<std::uint32_t>(tv.tv_usec);
  t.offset_seconds = local ? static_cast<int>(tm.tm_gmtoff) : 0;
  return t;
}

}  // namespace

std::optional<LocalDateTime> local_now() {
  return read_clock(true);
}

LocalDateTime now() {
  if (auto t = read_clock(true)) return *t;
  if (auto t = read_clock(false)) return *t;
  return LocalDateTime{};
}
