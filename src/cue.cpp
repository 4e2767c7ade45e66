// The panel understands only ASCII and at most 32 bytes a line, so every text bound for it is
// transliterated here and every line is built to fit by construction rather than cut afterwards.
#include "cue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "eta.hpp"

namespace {

constexpr std::string_view PAUSED_TEXT = "PAUZA";
constexpr std::string_view UNKNOWN_ETA_TEXT = "???";
constexpr std::string_view MINUTES_SUFFIX = "min";
constexpr char UNMAPPED = '?';

// ---- transliteration --------------------------------------------------------------------------

// The accented letters of Czech plates and of the Western European languages the plant's drivers
// write, each with its base letter. Nothing else is guessed at: any other letter shows as "?".
constexpr std::pair<char32_t, char> ACCENTED_LETTERS[] = {
    {0xE0, 'a'},  {0xE1, 'a'},  {0xE2, 'a'},  {0xE4, 'a'},                //
    {0xE7, 'c'},  {0x10D, 'c'},                                           //
    {0x10F, 'd'},                                                         //
    {0xE8, 'e'},  {0xE9, 'e'},  {0xEA, 'e'},  {0xEB, 'e'}, {0x11B, 'e'},  //
    {0xEC, 'i'},  {0xED, 'i'},  {0xEE, 'i'},  {0xEF, 'i'},                //
    {0x148, 'n'},                                                         //
    {0xF2, 'o'},  {0xF3, 'o'},  {0xF4, 'o'},  {0xF6, 'o'},                //
    {0x159, 'r'}, {0x161, 's'}, {0x165, 't'},                             //
    {0xF9, 'u'},  {0xFA, 'u'},  {0xFB, 'u'},  {0xFC, 'u'}, {0x16F, 'u'},  //
    {0xFD, 'y'},  {0x17E, 'z'},                                           //
    {0xC0, 'A'},  {0xC1, 'A'},  {0xC2, 'A'},  {0xC4, 'A'},                //
    {0xC7, 'C'},  {0x10C, 'C'},                                           //
    {0x10E, 'D'},                                                         //
    {0xC8, 'E'},  {0xC9, 'E'},  {0xCA, 'E'},  {0xCB, 'E'}, {0x11A, 'E'},  //
    {0xCC, 'I'},  {0xCD, 'I'},  {0xCE, 'I'},  {0xCF, 'I'},                //
    {0x147, 'N'},                                                         //
    {0xD2, 'O'},  {0xD3, 'O'},  {0xD4, 'O'},  {0xD6, 'O'},                //
    {0x158, 'R'}, {0x160, 'S'}, {0x164, 'T'},                             //
    {0xD9, 'U'},  {0xDA, 'U'},  {0xDB, 'U'},  {0xDC, 'U'}, {0x16E, 'U'},  //
    {0xDD, 'Y'},  {0x17D, 'Z'},                                           //
};
static_assert(std::size(ACCENTED_LETTERS) == 62);

constexpr char32_t FIRST_ACCENTED = 0xC0;
constexpr char32_t LAST_ACCENTED = 0x17E;

constexpr auto BASE_LETTER = [] {
  std::array<char, LAST_ACCENTED - FIRST_ACCENTED + 1> table{};
  table.fill(UNMAPPED);
  for (const auto& [code, letter] : ACCENTED_LETTERS) table[code - FIRST_ACCENTED] = letter;
  return table;
}();

char base_letter(char32_t code) {
  if (code < FIRST_ACCENTED || code > LAST_ACCENTED) return UNMAPPED;
  return BASE_LETTER[code - FIRST_ACCENTED];
}

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0 when the byte there starts
// none (a stray continuation byte, an overlong form, a surrogate, a truncated sequence, ...).
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  auto tail = [&](std::size_t k) { return in_range(at(k), 0x80, 0xBF); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (in_range(lead, 0xC2, 0xDF)) return tail(1) ? 2 : 0;
  if (lead == 0xE0) return in_range(at(1), 0xA0, 0xBF) && tail(2) ? 3 : 0;
  if (lead == 0xED) return in_range(at(1), 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (in_range(lead, 0xE1, 0xEF)) return tail(1) && tail(2) ? 3 : 0;
  if (lead == 0xF0) return in_range(at(1), 0x90, 0xBF) && tail(2) && tail(3) ? 4 : 0;
  if (lead == 0xF4) return in_range(at(1), 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  if (in_range(lead, 0xF1, 0xF3)) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return !(c & 0x80); });
}

// Most labels are plain ASCII already: those keep their own storage instead of being copied.
std::string ascii_label(std::string label) {
  if (is_ascii(label)) return label;
  return transliterate(label);
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// ---- panel lines ------------------------------------------------------------------------------

// "{position} {plate}", followed by two spaces and the trailing field when there is one.
std::string line_of(std::string_view position, std::string_view plate, std::string_view trailing) {
  std::string line;
  line.reserve(position.size() + 1 + plate.size() + (trailing.empty() ? 0 : 2 + trailing.size()));
  line.append(position).append(1, ' ').append(plate);
  if (!trailing.empty()) line.append("  ").append(trailing);
  return line;
}

}  // namespace

// ---- rows -------------------------------------------------------------------------------------

std::vector<Order> visible_queue(std::vector<Order> orders) {
  std::erase_if(orders, [](const Order& o) { return o.state == OrderState::Delete; });
  return orders;
}

std::vector<CueRow> build_cue(std::span<const Order> visible) {
  std::vector<CueRow> rows;
  rows.reserve(visible.size());
  // A running total gives the same sums as re-adding every prefix (same additions, same order)
  // without the quadratic cost on a long queue.
  double ahead_s = 0.0;
  bool ahead_known = true;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const Order& order = visible[i];
    std::optional<std::uint32_t> eta;
    if (ahead_known) eta = minutes_from_seconds(ahead_s);
    rows.push_back(CueRow{i + 1, ascii_label(order.display_plate()), eta, order.state});
    if (order.until_finished_s) {
      ahead_s += *order.until_finished_s;
    } else {
      ahead_known = false;
    }
  }
  return rows;
}

// ---- text shaping -----------------------------------------------------------------------------

std::string transliterate(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = sequence_length(text, i);
    if (len == 1) {
      out += text[i];
    } else if (len == 2) {
      // Every mapped letter lies below U+0800, so only two-byte sequences need decoding.
      const auto code = static_cast<char32_t>(((text[i] & 0x1F) << 6) | (text[i + 1] & 0x3F));
      out += base_letter(code);
    } else {
      out += UNMAPPED;
    }
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

std::string_view clip_to_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

// ---- panel lines and pages --------------------------------------------------------------------

std::string eta_str(std::optional<std::uint32_t> minutes) {
  if (!minutes) return std::string(UNKNOWN_ETA_TEXT);
  if (*minutes == 0) return {};
  std::array<char, 16> text{};  // "4294967295min" at most
  char* end = std::to_chars(text.data(), text.data() + text.size(), *minutes).ptr;
  end = std::copy(MINUTES_SUFFIX.begin(), MINUTES_SUFFIX.end(), end);
  return std::string(text.data(), end);
}

std::string trailing_field(const CueRow& row, bool paused) {
  if (paused && row.position == 1) return std::string(PAUSED_TEXT);
  return eta_str(row.eta_min);
}

std::string format_line(const CueRow& row, bool paused) {
  const std::string position = std::to_string(row.position);
  const std::string trailing = trailing_field(row, paused);
  const std::size_t left_bytes = position.size() + 1 + row.plate.size();
  const std::size_t full_bytes = trailing.empty() ? left_bytes : left_bytes + 2 + trailing.size();
  if (full_bytes <= PANEL_LINE_BYTES) return line_of(position, row.plate, trailing);
  // Too long: the trailing field goes first, and only then is the plate cut.
  if (left_bytes <= PANEL_LINE_BYTES) return line_of(position, row.plate, {});
  const std::size_t room = PANEL_LINE_BYTES - std::min(position.size() + 1, PANEL_LINE_BYTES);
  return line_of(position, clip_to_bytes(row.plate, room), {});
}

std::vector<Page> paginate(std::span<const CueRow> rows, bool paused) {
  std::vector<Page> pages;
  pages.reserve((rows.size() + PAGE_LINES - 1) / PAGE_LINES);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % PAGE_LINES == 0) pages.emplace_back();
    pages.back()[i % PAGE_LINES] = format_line(rows[i], paused);
  }
  return pages;
}

Page clock_page(const LocalDateTime& t) {
  return Page{fmt::format("{:02}.{:02}.{}", t.day, t.month, t.year),
              fmt::format("{:02}:{:02}", t.hour, t.minute), std::string(), std::string()};
}

Page message_page(std::string_view message) {
  Page page;
  page[0] = std::string(clip_to_bytes(transliterate(message), PANEL_LINE_BYTES));
  return page;
}
