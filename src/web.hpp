// The web mirror: one Czech HTML page at "/" that shows the queue the LED panel shows, all rows at
// once, with the health of the feed and of the panel. The page is built on every request from a
// copy of the shared snapshot taken under its read lock; the lock is released before rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "http_server.hpp"
#include "model.hpp"

/// What every request handler receives; copies share the one snapshot.
struct WebState {
  SharedSnapshot snapshot;
};

/// One table row of the page.
struct RowView {
  std::string plate;
  std::string eta;
  /// "production", "ready" or empty (no class attribute then).
  std::string_view class_;
  std::size_t pos = 0;
};

/// Everything the page shows, owned, so that rendering needs no lock.
struct IndexTemplate {
  std::uint64_t refresh_s = 5;
  std::vector<RowView> rows;
  std::string updated;
  bool connected = false;
  std::string feed_error;
  bool panel_ok = false;
  std::string panel_error;
};

inline constexpr std::uint64_t REFRESH_S = 5;
inline constexpr std::string_view CONTENT_TYPE_HTML = "text/html; charset=utf-8";
/// The banner shown instead of the queue while the feed is down ("NO_DATA" is a netdb macro).
inline constexpr std::string_view NO_DATA_BANNER = FEED_DOWN_TEXT;
inline constexpr std::string_view PAUSED_ETA = "PAUZA";
inline constexpr std::string_view NEVER_UPDATED = "never";
inline constexpr std::string_view UNKNOWN_ETA = "???";

/// The routing table of the web mirror: GET (and HEAD) of "/" answered by `index`.
Router router(WebState state);

/// The handler of "/": status 200 with the page. A broken snapshot lock is a panic that leaves
/// this function; the server then drops the connection without an answer.
HttpResponse index(const WebState& state);

/// "PAUZA" for the first row of a paused plant, `eta` unchanged otherwise.
std::string eta_or_pause(bool paused, std::size_t position, std::string_view eta);

/// "???" when absent, empty for 0, "{m} min" otherwise.
std::string eta_text(std::optional<std::uint32_t> eta_min);

/// "YYYY-MM-DD hh:mm:ss" in the time stamp's own offset; nothing when a field is out of range
/// (a year beyond four digits, a month 13, ...).
std::optional<std::string> format_updated(const LocalDateTime& t);

/// The page's values copied from `snapshot`; this is all the read lock covers.
IndexTemplate index_template(const Snapshot& snapshot);

/// The whole HTML document, without a newline after the closing html tag.
std::string render_index(const IndexTemplate& page);

/// Replaces `"`, `&`, `'`, `<` and `>` by decimal numeric character references.
std::string escape_html(std::string_view text);
