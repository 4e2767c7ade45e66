// The program's one source of the current local date and time.
#pragma once

#include <cstdint>
#include <optional>

/// A calendar date and time of day as read in some UTC offset.
struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;   // 0..23
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t microsecond = 0;
  int offset_seconds = 0;  // east of UTC

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

/// Local time with its offset, or nothing when the local offset cannot be determined.
std::optional<LocalDateTime> local_now();

/// Local time, falling back to UTC (offset 0) when the local offset cannot be determined.
LocalDateTime now();
