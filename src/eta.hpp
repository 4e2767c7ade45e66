// Minutes until a row's turn, from the manager's remaining-time figures of the orders ahead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model.hpp"

/// Sum of the figures of `ahead` in minutes, rounded half away from zero, clamped to 0 and to
/// 4294967295; nothing when any figure is missing.
std::optional<std::uint32_t> estimate_eta(std::span<const Order> ahead);

/// A sum of seconds as whole minutes, rounded half away from zero; negative or NaN sums give 0
/// and sums beyond the range (infinity included) give 4294967295.
std::uint32_t minutes_from_seconds(double seconds);
