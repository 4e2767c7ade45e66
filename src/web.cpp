// The page is plain string building: one element per line, two spaces per nesting level, so that
// the served bytes are predictable and can be compared with fixture documents. Building a string
// cannot fail the way a template engine can, so there is no rendering error to report.
#include "web.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace {

// The page texts are Czech, matching lang="cs" in the head. NO_VEHICLES and the status words are
// written without escape_html, which they do not need because they hold none of the characters it
// replaces.
constexpr std::string_view TITLE = "Fronta vozidel";
constexpr std::string_view NO_VEHICLES = "žádná vozidla";
constexpr std::string_view UPDATED_LABEL = "Aktualizováno: ";
constexpr std::string_view STATUS_OK = "OK";
constexpr std::string_view STATUS_ERROR = "CHYBA";

// The style rules verbatim; every colour has a light and a dark value, so the page follows the
// browser's colour scheme.
constexpr std::string_view STYLE = R"(    <style>
      :root { color-scheme: light dark; }
      body {
          font-family: sans-serif;
          background: light-dark(#fff, #111);
          color: light-dark(#111, #eee);
          margin: 0;
          padding: 1em;
      }
      h1 { font-size: 1.6em; margin: 0 0 0.5em 0; }
      table { border-collapse: collapse; width: 100%; max-width: 40em; font-size: 1.5em; }
      td { text-align: left; padding: 0.4em 0.6em; border-bottom: 1px solid light-dark(#ddd, #333); }
      .pos { width: 3em; color: light-dark(#777, #888); }
      .eta { text-align: right; color: light-dark(#070, #9f9); }
      .production td { background: light-dark(#e4f2e4, #1d2b1d); }
      .ready td { background: light-dark(#f2f2e0, #2b2a1d); }
      .status { margin-top: 1em; font-size: 0.85em; color: light-dark(#777, #888); }
      .error { color: light-dark(#c00, #f99); font-weight: bold; }
      .ok { color: light-dark(#070, #9f9); }
      .big { font-size: 2.2em; font-weight: bold; text-align: center; padding: 1em; }
    </style>
)";

// Gives the CSS class that the .production and .ready style rules match. Any other state gives an
// empty class, which write_row renders as a bare <tr>.
std::string_view row_class(OrderState state) {
  switch (state) {
    case OrderState::Production:
      return "production";
    case OrderState::Ready:
      return "ready";
    default:
      return "";
  }
}

using Out = std::back_insert_iterator<std::string>;

// refresh_s becomes a meta refresh, so the browser reloads the page every refresh_s seconds. STYLE
// already carries its own indentation and trailing newline, so it is inserted with no whitespace
// around it.
void write_head(Out out, std::uint64_t refresh_s) {
  fmt::format_to(out,
                 "<!DOCTYPE html>\n"
                 "<html lang=\"cs\">\n"
                 "  <head>\n"
                 "    <meta charset=\"utf-8\">\n"
                 "    <meta http-equiv=\"refresh\" content=\"{}\">\n"
                 "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                 "    <title>{}</title>\n"
                 "{}"
                 "  </head>\n",
                 refresh_s, TITLE, STYLE);
}

// Row lines are indented eight spaces, four levels below html. Plate, ETA and class are escaped;
// pos is a number and is written as it is.
void write_row(Out out, const RowView& row) {
  if (row.class_.empty()) {
    fmt::format_to(out, "        <tr>\n");
  } else {
    fmt::format_to(out, "        <tr class=\"{}\">\n", escape_html(row.class_));
  }
  fmt::format_to(out,
                 "          <td class=\"pos\">{}</td>\n"
                 "          <td>{}</td>\n"
                 "          <td class=\"eta\">{}</td>\n"
                 "        </tr>\n",
                 row.pos, escape_html(row.plate), escape_html(row.eta));
}

// The three cases are checked in order. A lost feed connection shows the error banner even when
// rows exist; a connected but empty cue shows NO_VEHICLES; otherwise the table is shown.
void write_main_block(Out out, const IndexTemplate& page) {
  if (!page.connected) {
    fmt::format_to(out, "    <div class=\"big error\">{}</div>\n", escape_html(NO_DATA_BANNER));
  } else if (page.rows.empty()) {
    fmt::format_to(out, "    <div class=\"big\">{}</div>\n", NO_VEHICLES);
  } else {
    fmt::format_to(out, "    <table>\n      <tbody>\n");
    for (const auto& row : page.rows) write_row(out, row);
    fmt::format_to(out, "      </tbody>\n    </table>\n");
  }
}

// The label, the status and the parenthesised error each on a line of their own, so that a
// browser shows them separated by single spaces.
void write_health(Out out, std::string_view label, bool ok, std::string_view error) {
  fmt::format_to(out, "      <div>\n        {}\n", label);
  if (ok) {
    fmt::format_to(out, "        <span class=\"ok\">{}</span>\n", STATUS_OK);
  } else {
    fmt::format_to(out, "        <span class=\"error\">{}</span>\n", STATUS_ERROR);
  }
  // The parenthesised error appears only when it is non-empty, and index_template turns a missing
  // error into "". For example, ok false with error "timeout" gives the lines "Panel:", the CHYBA
  // span and "(timeout)".
  if (!error.empty()) fmt::format_to(out, "        ({})\n", escape_html(error));
  fmt::format_to(out, "      </div>\n");
}

void write_status(Out out, const IndexTemplate& page) {
  fmt::format_to(out, "    <div class=\"status\">\n      <div>{}{}</div>\n", UPDATED_LABEL,
                 escape_html(page.updated));
  write_health(out, "Data:", page.connected, page.feed_error);
  write_health(out, "Panel:", page.panel_ok, page.panel_error);
  fmt::format_to(out, "    </div>\n");
}

// Rejects fields that the fixed-width format cannot show. A second of 60 passes, and the day is
// checked only against 31, not against the length of its month.
bool in_range(const LocalDateTime& t) {
  return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour <= 23 && t.minute <= 59 && t.second <= 60;
}

}  // namespace

// Replaces the five characters that are special in HTML text and attribute values with numeric
// character references. Every other byte, including those of UTF-8 sequences, is copied unchanged.
// For example, a<b & "c" becomes a&#60;b &#38; &#34;c&#34;.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&#38;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&#60;";
        break;
      case '>':
        out += "&#62;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// When paused, only the row at position 1 shows PAUSED_ETA; rows further back keep their computed
// text.
std::string eta_or_pause(bool paused, std::size_t position, std::string_view eta) {
  if (paused && position == 1) return std::string(PAUSED_ETA);
  return std::string(eta);
}

// No estimate gives UNKNOWN_ETA, zero gives an empty cell, and anything else gives minutes, so 7
// becomes "7 min".
std::string eta_text(std::optional<std::uint32_t> eta_min) {
  if (!eta_min) return std::string(UNKNOWN_ETA);
  if (*eta_min == 0) return "";
  return fmt::format("{} min", *eta_min);
}

// Each field is zero-padded to a fixed width, four digits for the year and two for the rest, so
// hour 7, minute 5, second 0 gives 07:05:00. Out-of-range fields give nothing rather than a
// malformed string.
std::optional<std::string> format_updated(const LocalDateTime& t) {
  if (!in_range(t)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// Copies out everything the page needs, so that rendering can run after the snapshot's read lock
// is released. An absent update time and an out-of-range one both show NEVER_UPDATED.
IndexTemplate index_template(const Snapshot& snapshot) {
  IndexTemplate page;
  page.refresh_s = REFRESH_S;
  page.updated = snapshot.updated_at
                     ? format_updated(*snapshot.updated_at).value_or(std::string(NEVER_UPDATED))
                     : std::string(NEVER_UPDATED);
  const bool paused = snapshot.running == false;
  page.rows.reserve(snapshot.cue.size());
  for (const auto& row : snapshot.cue) {
    page.rows.push_back(RowView{.plate = row.plate,
                                .eta = eta_or_pause(paused, row.position, eta_text(row.eta_min)),
                                .class_ = row_class(row.state),
                                .pos = row.position});
  }
  page.connected = snapshot.connected;
  page.feed_error = snapshot.feed_error.value_or("");
  page.panel_ok = snapshot.panel_ok;
  page.panel_error = snapshot.panel_error.value_or("");
  return page;
}

// The order of these writes fixes the document layout that the fixture documents are compared
// with. The closing </html> has no trailing newline.
std::string render_index(const IndexTemplate& page) {
  std::string html;
  auto out = std::back_inserter(html);
  write_head(out, page.refresh_s);
  fmt::format_to(out, "  <body>\n    <h1>{}</h1>\n", TITLE);
  write_main_block(out, page);
  write_status(out, page);
  fmt::format_to(out, "  </body>\n</html>");
  return html;
}

// Builds an HTTP/1.1 response (version 11). prepare_payload sets the content length from the
// rendered body.
HttpResponse index(const WebState& state) {
  // Only the copying happens under the read lock; a broken lock throws from here.
  const IndexTemplate page = state.snapshot->read(index_template);
  HttpResponse response{http::status::ok, 11};
  response.set(http::field::content_type, CONTENT_TYPE_HTML);
  response.body() = render_index(page);
  response.prepare_payload();
  return response;
}

// Only "/" is routed. The lambda holds its own moved copy of the state, so the router does not
// depend on the caller keeping it.
Router router(WebState state) {
  return Router{{"/", [state = std::move(state)](const HttpRequest&) { return index(state); }}};
}
