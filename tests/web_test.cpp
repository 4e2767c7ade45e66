#include "web.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

const std::filesystem::path FIXTURES =
    std::filesystem::path(POURLINE_SOURCE_DIR) / "tests/data/web";

LocalDateTime at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                 unsigned second) {
  return LocalDateTime{.year = year,
                       .month = month,
                       .day = day,
                       .hour = hour,
                       .minute = minute,
                       .second = second,
                       .microsecond = 654321,
                       .offset_seconds = 3600};
}

CueRow row(std::size_t position, std::string plate, std::optional<std::uint32_t> eta_min,
           OrderState state = OrderState::Waiting) {
  return CueRow{
      .position = position, .plate = std::move(plate), .eta_min = eta_min, .state = state};
}

// A feed that has delivered events and a panel that works.
Snapshot healthy(std::vector<CueRow> cue) {
  Snapshot s;
  s.cue = std::move(cue);
  s.connected = true;
  s.updated_at = at(2026, 3, 5, 7, 8, 9);
  s.panel_ok = true;
  return s;
}

WebState state_of(Snapshot s) {
  return WebState{std::make_shared<Guarded<Snapshot>>(std::move(s))};
}

struct PageCase {
  const char* fixture;
  Snapshot snapshot;
};

std::vector<PageCase> page_cases() {
  std::vector<PageCase> cases;
  cases.push_back({"initial", Snapshot{}});

  Snapshot lost = healthy({row(1, "1AB 2345", 3, OrderState::Production), row(2, "2CD 6789", 9)});
  lost.connected = false;
  lost.running = false;
  lost.feed_error = "stream connect failed: connection refused";
  cases.push_back({"disconnected_rows", lost});

  Snapshot idle = healthy({});
  idle.running = true;
  idle.feed_error = "";  // present but empty: no parentheses
  idle.panel_error = "";
  cases.push_back({"connected_empty", idle});

  Snapshot queue = healthy({row(1, "1AB 2345", 0, OrderState::Production),
                            row(2, "2CD 6789", std::nullopt, OrderState::Ready),
                            row(3, "Zdenek", 12), row(4, "77", 125)});
  queue.running = true;
  queue.updated_at = at(2026, 12, 31, 23, 59, 59);
  cases.push_back({"queue", queue});

  Snapshot paused = healthy({row(1, "1AB 2345", 3, OrderState::Production), row(2, "2CD 6789", 7),
                             row(3, "3EF 0001", std::nullopt)});
  paused.running = false;
  cases.push_back({"paused", paused});

  Snapshot errors = healthy({row(1, "1AB 2345", 4)});
  errors.feed_error = "stream read failed: timed out";
  errors.panel_ok = false;
  errors.panel_error = "glowsend exited with code 3";
  cases.push_back({"errors", errors});

  Snapshot hostile = healthy({row(1, "<b>A&B \"x\" 'y'</b>", 1, OrderState::Ready)});
  hostile.feed_error = "bad <tag> & \"quote\" 'apostrophe'";
  hostile.panel_ok = false;
  hostile.panel_error = "<script>alert('x')</script>";
  cases.push_back({"escaping", hostile});
  return cases;
}

}  // namespace

TEST(WebPage, MatchesTheFixtureDocumentByteForByte) {
  for (const auto& c : page_cases()) {
    SCOPED_TRACE(c.fixture);
    const auto want = read_file(FIXTURES / (std::string(c.fixture) + ".html"));
    ASSERT_FALSE(want.empty());
    const HttpResponse response = index(state_of(c.snapshot));
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(response.body(), want);
  }
}

TEST(WebPage, PauseReplacesOnlyTheFirstPositionsEta) {
  struct Case {
    bool paused;
    std::size_t position;
    std::string_view eta, want;
  } cases[] = {{true, 1, "3 min", "PAUZA"}, {true, 1, "???", "PAUZA"},    {true, 1, "", "PAUZA"},
               {true, 2, "7 min", "7 min"}, {false, 1, "3 min", "3 min"}, {false, 2, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paused << " " << c.position << " " << c.eta);
    EXPECT_EQ(eta_or_pause(c.paused, c.position, c.eta), c.want);
  }
}

TEST(WebPage, EtaTextOfAbsentZeroAndPositiveMinutes) {
  EXPECT_EQ(eta_text(std::nullopt), "???");
  EXPECT_EQ(eta_text(0), "");
  EXPECT_EQ(eta_text(1), "1 min");
  EXPECT_EQ(eta_text(4294967295u), "4294967295 min");
}

TEST(WebPage, RunningAbsentOrTrueNeverPauses) {
  for (const std::optional<bool> running : {std::optional<bool>{}, std::optional<bool>{true}}) {
    Snapshot s = healthy({row(1, "A", 3)});
    s.running = running;
    EXPECT_EQ(index_template(s).rows.at(0).eta, "3 min");
  }
}

TEST(WebPage, UpdateTimeIsZeroPaddedOrNeverWhenItCannotBeFormatted) {
  struct Case {
    const char* label;
    LocalDateTime t;
    const char* want;
  } cases[] = {
      {"padded", at(987, 1, 2, 3, 4, 5), "0987-01-02 03:04:05"},
      {"last second", at(2026, 12, 31, 23, 59, 59), "2026-12-31 23:59:59"},
      {"five-digit year", at(10000, 1, 1, 0, 0, 0), "never"},
      {"negative year", at(-1, 1, 1, 0, 0, 0), "never"},
      {"month 13", at(2026, 13, 1, 0, 0, 0), "never"},
      {"hour 24", at(2026, 1, 1, 24, 0, 0), "never"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Snapshot s;
    s.updated_at = c.t;
    EXPECT_EQ(index_template(s).updated, c.want);
  }
}

TEST(WebPage, EscapesExactlyFiveCharacters) {
  EXPECT_EQ(escape_html("\"&'<>"), "&#34;&#38;&#39;&#60;&#62;");
  EXPECT_EQ(escape_html("žádná #; `=/ \t"), "žádná #; `=/ \t");
  EXPECT_EQ(escape_html("&#38;"), "&#38;#38;");
}

TEST(WebPage, BrokenSnapshotLockIsAPanicWithoutAnswer) {
  const WebState state = state_of(healthy({row(1, "A", 3)}));
  EXPECT_THROW(state.snapshot->write([](Snapshot&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  try {
    (void)index(state);
    FAIL() << "index answered over a broken lock";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "snapshot lock poisoned");
  }
}
