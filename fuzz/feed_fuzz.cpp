// Arbitrary bytes through the whole content path of one event: JSON text, the feed reader, the
// visible queue, the display rows and the panel pages. Whatever the manager sends, every panel
// line must fit the panel and every page must hold four lines with the empty ones last.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cue.hpp"
#include "eta.hpp"
#include "feed.hpp"

namespace {

void require(bool ok, const char* invariant) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", invariant);
  std::abort();
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void check_page(const Page& page) {
  require(page.size() == PAGE_LINES, "a page has four lines");
  bool ended = false;
  for (const auto& line : page) {
    require(line.size() <= PANEL_LINE_BYTES, "a panel line fits 32 bytes");
    if (line.empty()) ended = true;
    require(line.empty() || !ended, "empty lines come last");
  }
}

void check_rows(const std::vector<Order>& visible, const std::vector<CueRow>& rows) {
  require(rows.size() == visible.size(), "one row per visible order");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    require(visible[i].state != OrderState::Delete, "deleted orders are not visible");
    require(rows[i].position == i + 1, "rows are numbered from 1");
    require(!rows[i].plate.empty() && is_ascii(rows[i].plate), "a row's plate is ASCII text");
    require(rows[i].eta_min == estimate_eta(std::span(visible).first(i)),
            "a row's estimate is that of the orders ahead");
  }
}

void check_pages(const std::vector<CueRow>& rows) {
  for (bool paused : {false, true}) {
    const auto pages = paginate(rows, paused);
    require(pages.size() == (rows.size() + PAGE_LINES - 1) / PAGE_LINES, "ceil(n / 4) pages");
    std::size_t lines = 0;
    for (const auto& page : pages) {
      check_page(page);
      for (const auto& line : page) lines += line.empty() ? 0 : 1;
    }
    require(lines == rows.size(), "one line per row");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The raw bytes are also a message the panel might be asked to show.
  const std::string ascii = transliterate(text);
  require(ascii.size() <= text.size() && is_ascii(ascii), "transliteration gives ASCII");
  check_page(message_page(text));

  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec) return 0;
  auto feed = parse_feed(value);
  if (!feed) {
    check_page(message_page(render(feed.error())));
    return 0;
  }
  const auto visible = visible_queue(std::move(feed->orders));
  const auto rows = build_cue(visible);
  check_rows(visible, rows);
  check_pages(rows);
  return 0;
}
