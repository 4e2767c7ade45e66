#include "eta.hpp"

#include <cmath>
#include <limits>

std::uint32_t minutes_from_seconds(double seconds) {
  // std::round takes halves away from zero, as the estimate wants.
  const double minutes = std::round(seconds / 60.0);
  constexpr auto MAX = std::numeric_limits<std::uint32_t>::max();
  if (!(minutes > 0.0)) return 0;  // negative, zero or NaN
  if (minutes >= static_cast<double>(MAX)) return MAX;
  return static_cast<std::uint32_t>(minutes);
}

std::optional<std::uint32_t> estimate_eta(std::span<const Order> ahead) {
  double sum = 0.0;
  for (const Order& order : ahead) {
    if (!order.until_finished_s) return std::nullopt;
    sum += *order.until_finished_s;
  }
  return minutes_from_seconds(sum);
}
