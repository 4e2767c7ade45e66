/*
 * Trims Unicode white space from UTF-8 text by decoding whole characters inward from each end,
 * maps a feed's state text to an `OrderState`, and chooses the label the displays show for a
 * vehicle. Both trimming loops stop at the first character that does not decode cleanly, so
 * malformed bytes are kept rather than trimmed.
 */
#include "model.hpp"

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed UTF-8 character starting at `i`; invalid bytes decode as U+FFFD so
// that they are never taken for white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Only one- to three-byte forms are decoded; a four-byte lead, a stray continuation byte or a
  // truncated sequence each yield U+FFFD with a length of 1.
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | bits(1);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  len = 1;
  return 0xFFFD;
}

// Byte length of the character that ends just before `end`, or 0 when none ends there.
std::size_t last_char_len(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // A UTF-8 character spans at most four bytes, so the scan back for its lead byte gives up after
  // four; four continuation bytes in a row, or only continuation bytes back to the start, give 0.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) return end - start;
  }
  return 0;
}

}  // namespace

OrderState parse_order_state(std::optional<std::string_view> state) {
  if (!state) return OrderState::Waiting;
  if (*state == "production") return OrderState::Production;
  if (*state == "ready") return OrderState::Ready;
  if (*state == "delete") return OrderState::Delete;
  return OrderState::Waiting;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = last_char_len(text, end);
    if (len == 0) break;
    std::size_t decoded = 0;
    const char32_t c = decode_at(text, end - len, decoded);
    // A lead byte without all of its continuation bytes, such as E2 80 at the very end, decodes as
    // U+FFFD with length 1 instead of 2, which ends the trim there.
    if (decoded != len || !is_unicode_space(c)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string Order::display_plate() const {
  if (auto p = non_empty(plate)) return *p;
  if (auto n = non_empty(number)) return *n;
  // The id is returned as it is, untrimmed; only whether it is empty after trimming is checked.
  if (!trim_unicode_space(id).empty()) return id;
  return "???";
}
