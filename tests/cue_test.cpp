#include "cue.hpp"

#include <gtest/gtest.h>

namespace {

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

CueRow row(std::size_t position, std::string plate, std::optional<std::uint32_t> eta) {
  return CueRow{position, std::move(plate), eta, OrderState::Waiting};
}

std::vector<CueRow> numbered_rows(std::size_t n) {
  std::vector<CueRow> rows;
  for (std::size_t i = 1; i <= n; ++i) rows.push_back(row(i, "P" + std::to_string(i), 0));
  return rows;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

LocalDateTime at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  LocalDateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = 59;
  t.microsecond = 999999;
  return t;
}

const std::string PLATE_40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

}  // namespace

TEST(Transliterate, ReducesMappedLettersAndMarksEverythingElse) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  } cases[] = {
      {"Czech sentence", "Příliš žluťoučký kůň", "Prilis zlutoucky kun"},
      {"sharp s is not mapped", "Straße", "Stra?e"},
      {"ASCII controls kept", std::string("a\tb\nc\x01\x7F\0d", 9),
       std::string("a\tb\nc\x01\x7F\0d", 9)},
      {"three-byte characters", "€ – “x”\u00A0日本", "? ? ?x????"},
      {"four-byte character", "a\U0001F69Bb", "a?b"},
      {"lone lead byte", "\xC3", "?"},
      {"truncated sequence",
       "\xE2\x82"
       "A",
       "??A"},
      {"stray continuation",
       "\x80\xBF"
       "e",
       "??e"},
      {"overlong form", "\xC0\xAF\xE0\x80\xAF", "?????"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"invalid bytes", "\xC3\xA9\xFE\xFF\xF5", "e???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(transliterate(c.text), c.want);
  }
}

TEST(Transliterate, MapsExactlyTheSixtyTwoLetters) {
  struct Letter {
    char ascii;
    const char* accented;
  } letters[] = {
      {'a', "àáâä"}, {'c', "çč"},   {'d', "ď"},  {'e', "èéêëě"}, {'i', "ìíîï"},  {'n', "ň"},
      {'o', "òóôö"}, {'r', "ř"},    {'s', "š"},  {'t', "ť"},     {'u', "ùúûüů"}, {'y', "ý"},
      {'z', "ž"},    {'A', "ÀÁÂÄ"}, {'C', "ÇČ"}, {'D', "Ď"},     {'E', "ÈÉÊËĚ"}, {'I', "ÌÍÎÏ"},
      {'N', "Ň"},    {'O', "ÒÓÔÖ"}, {'R', "Ř"},  {'S', "Š"},     {'T', "Ť"},     {'U', "ÙÚÛÜŮ"},
      {'Y', "Ý"},    {'Z', "Ž"},
  };
  for (const auto& l : letters) {
    SCOPED_TRACE(l.accented);
    const std::string out = transliterate(l.accented);
    EXPECT_EQ(out, std::string(out.size(), l.ascii));
  }

  std::size_t mapped = 0;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string out = transliterate(utf8(c));
    ASSERT_EQ(out.size(), 1u) << std::hex << static_cast<unsigned>(c);
    if (out != "?") ++mapped;
  }
  EXPECT_EQ(mapped, 62u);
}

TEST(ClipToBytes, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"},    {"abc", 0, ""}, {"", 0, ""},
      {"aé", 2, "a"},    {"aé", 3, "aé"},   {"é", 1, ""},        {"a€", 3, "a"}, {"a€", 2, "a"},
      {"a€", 4, "a€"},   {"a🚛", 4, "a"},    {"\x80\x80", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const auto clipped = clip_to_bytes(c.text, c.max);
    EXPECT_EQ(clipped, c.want);
    EXPECT_EQ(clipped.data(), c.text.data());
  }
}

TEST(TrailingField, ShowsPauseOnlyOnTheFirstRow) {
  struct Case {
    const char* label;
    CueRow row;
    bool paused;
    std::string want;
  } cases[] = {
      {"minutes", row(3, "X", 7), false, "7min"},
      {"many minutes", row(3, "X", 125), false, "125min"},
      {"largest", row(3, "X", 4294967295u), false, "4294967295min"},
      {"zero minutes", row(1, "X", 0), false, ""},
      {"unknown", row(2, "X", std::nullopt), false, "???"},
      {"paused first row", row(1, "X", 7), true, "PAUZA"},
      {"paused first row without estimate", row(1, "X", std::nullopt), true, "PAUZA"},
      {"paused second row", row(2, "X", 7), true, "7min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(trailing_field(c.row, c.paused), c.want);
  }
  EXPECT_EQ(eta_str(std::nullopt), "???");
  EXPECT_EQ(eta_str(0), "");
  EXPECT_EQ(eta_str(7), "7min");
}

TEST(FormatLine, FitsThirtyTwoBytes) {
  struct Case {
    const char* label;
    CueRow row;
    bool paused;
    std::string want;
  } cases[] = {
      {"plain", row(3, "1AB2345", 7), false, "3 1AB2345  7min"},
      {"paused", row(1, "1AB2345", 7), true, "1 1AB2345  PAUZA"},
      {"zero minutes", row(4, "1AB2345", 0), false, "4 1AB2345"},
      {"unknown minutes", row(2, "X", std::nullopt), false, "2 X  ???"},
      {"exactly 32 keeps the field", row(1, std::string(24, 'A'), 7), false,
       "1 " + std::string(24, 'A') + "  7min"},
      {"33 drops the field", row(1, std::string(25, 'A'), 7), false, "1 " + std::string(25, 'A')},
      {"left part of exactly 32", row(1, std::string(30, 'A'), 7), false,
       "1 " + std::string(30, 'A')},
      {"left part of 33", row(1, std::string(31, 'A'), 7), false, "1 " + std::string(30, 'A')},
      {"long plate clipped", row(12, PLATE_40, 7), false, "12 " + PLATE_40.substr(0, 29)},
      // "1 a" and 14 two-byte letters make 31 bytes; the 15th letter would end at byte 33.
      {"clipped on a character boundary", row(1, "a" + repeat("é", 20), 7), false,
       "1 a" + repeat("é", 14)},
      {"largest position", row(18446744073709551615u, PLATE_40, 7), false,
       "18446744073709551615 " + PLATE_40.substr(0, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string line = format_line(c.row, c.paused);
    EXPECT_EQ(line, c.want);
    EXPECT_LE(line.size(), PANEL_LINE_BYTES);
  }
}

TEST(Paginate, FillsPagesOfFourLines) {
  struct Case {
    std::size_t rows;
    std::vector<Page> want;
  } cases[] = {
      {0, {}},
      {1, {{"1 P1", "", "", ""}}},
      {4, {{"1 P1", "2 P2", "3 P3", "4 P4"}}},
      {5, {{"1 P1", "2 P2", "3 P3", "4 P4"}, {"5 P5", "", "", ""}}},
      {8, {{"1 P1", "2 P2", "3 P3", "4 P4"}, {"5 P5", "6 P6", "7 P7", "8 P8"}}},
      {9,
       {{"1 P1", "2 P2", "3 P3", "4 P4"}, {"5 P5", "6 P6", "7 P7", "8 P8"}, {"9 P9", "", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(paginate(numbered_rows(c.rows), false), c.want);
  }
}

TEST(Paginate, PassesThePauseToTheFirstRow) {
  const std::vector<CueRow> rows{row(1, "A", std::nullopt), row(2, "B", 3)};
  EXPECT_EQ(paginate(rows, true), (std::vector<Page>{{"1 A  PAUZA", "2 B  3min", "", ""}}));
  EXPECT_EQ(paginate(rows, false), (std::vector<Page>{{"1 A  ???", "2 B  3min", "", ""}}));
}

TEST(ClockPage, ShowsDateAndTimeWithLeadingZeros) {
  struct Case {
    LocalDateTime t;
    Page want;
  } cases[] = {
      {at(2025, 3, 5, 7, 4), {"05.03.2025", "07:04", "", ""}},
      {at(2026, 1, 1, 9, 5), {"01.01.2026", "09:05", "", ""}},
      {at(2025, 12, 31, 0, 0), {"31.12.2025", "00:00", "", ""}},
      {at(2025, 12, 31, 23, 59), {"31.12.2025", "23:59", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want[0] + " " + c.want[1]);
    EXPECT_EQ(clock_page(c.t), c.want);
  }
}

TEST(MessagePage, TransliteratesThenClipsTheFirstLine) {
  struct Case {
    const char* label;
    std::string message;
    Page want;
  } cases[] = {
      {"no data", "NO DATA", {"NO DATA", "", "", ""}},
      {"closing page", "", {"", "", "", ""}},
      {"40 characters", PLATE_40, {PLATE_40.substr(0, 32), "", "", ""}},
      {"accented", "Výroba přerušena", {"Vyroba prerusena", "", "", ""}},
      {"40 accented characters", repeat("ř", 40), {std::string(32, 'r'), "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(message_page(c.message), c.want);
  }
}
