// From orders to what the displays show: which orders are visible, their display rows, and the
// panel's lines and pages (transliterated to ASCII and clipped to the panel's width).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "model.hpp"

inline constexpr std::size_t PANEL_LINE_BYTES = 32;
inline constexpr std::size_t PAGE_LINES = 4;

/// Exactly four lines; lines without content are empty and come last.
using Page = std::array<std::string, PAGE_LINES>;

/// The orders to show: every order not marked `Delete`, in feed order.
std::vector<Order> visible_queue(std::vector<Order> orders);
/// One numbered row per visible order, with its label and minute estimate.
std::vector<CueRow> build_cue(std::span<const Order> visible);

/// One ASCII byte per input character: mapped accented letters become their base letter,
/// anything else outside ASCII (and every invalid UTF-8 byte) becomes "?".
std::string transliterate(std::string_view text);
/// The longest prefix of at most `max` bytes that ends on a UTF-8 character boundary.
std::string_view clip_to_bytes(std::string_view text, std::size_t max);

std::string eta_str(std::optional<std::uint32_t> minutes);
std::string trailing_field(const CueRow& row, bool paused);
std::string format_line(const CueRow& row, bool paused);
std::vector<Page> paginate(std::span<const CueRow> rows, bool paused);
Page clock_page(const LocalDateTime& t);
Page message_page(std::string_view message);
