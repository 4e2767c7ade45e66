#include <windows.h>

#include <ctime>

#include "clock.hpp"

namespace {

std::optional<LocalDateTime> read_clock(bool local) {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01 to seconds since 1970-01-01.
  const unsigned long long since_1601 = ticks.QuadPart;
  const __time64_t secs = static_cast<__time64_t>(since_1601 / 10000000ULL - 11644473600ULL);
  const auto micros = static_cast<std::uint32_t>((since_1601 / 10ULL) % 1000000ULL);
  std::tm tm{};
  if ((local ? _localtime64_s(&tm, &secs) : _gmtime64_s(&tm, &secs)) != 0) return std::nullopt;
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = static_cast<unsigned>(tm.tm_mon + 1);
  t.day = static_cast<unsigned>(tm.tm_mday);
  t.hour = static_cast<unsigned>(tm.tm_hour);
  t.minute = static_cast<unsigned>(tm.tm_min);
  t.second = static_cast<unsigned>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  t.microsecond = micros;
  if (local) {
    // The local broken-down time read back as if it were UTC differs from the true instant by
    // exactly the local offset.
    std::tm copy = tm;
    t.offset_seconds = static_cast<int>(_mkgmtime64(&copy) - secs);
  }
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
