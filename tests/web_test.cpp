/*
 * Tests the web page on three levels. The rendered HTML and its helper functions are checked
 * directly against fixture files. The same router is then served over real HTTP on a loopback
 * port. When Chromium is installed, the page is also dumped and screenshotted by a headless
 * browser. Snapshots are built from a healthy base and shared through the guarded pointer in
 * WebState. page_cases feeds both the fixture comparison and, through queue_snapshot, the HTTP and
 * browser tests, so changing a case means updating its fixture file.
 */
#include "web.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "test_support.hpp"

namespace {

// POURLINE_SOURCE_DIR must be defined by the build; the fixtures are read from the source tree.
const std::filesystem::path FIXTURES =
    std::filesystem::path(POURLINE_SOURCE_DIR) / "tests/data/web";

// The fixed microsecond value and one-hour offset never show in the expected update texts, which
// go down to seconds and carry no offset.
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

// Pairs a fixture base name, without the .html extension, with the snapshot that must render to
// it.
struct PageCase {
  const char* fixture;
  Snapshot snapshot;
};

std::vector<PageCase> page_cases() {
  std::vector<PageCase> cases;
  // A default-constructed Snapshot, with no feed data at all.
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

  // With running false, the first position's ETA becomes PAUZA while the later rows keep theirs.
  Snapshot paused = healthy({row(1, "1AB 2345", 3, OrderState::Production), row(2, "2CD 6789", 7),
                             row(3, "3EF 0001", std::nullopt)});
  paused.running = false;
  cases.push_back({"paused", paused});

  Snapshot errors = healthy({row(1, "1AB 2345", 4)});
  errors.feed_error = "stream read failed: timed out";
  errors.panel_ok = false;
  errors.panel_error = "glowsend exited with code 3";
  cases.push_back({"errors", errors});

  // Puts all five escaped characters into a plate and both error texts, so the fixture pins their
  // escaping in the rendered document.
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
    // The whole body is compared, so any change of markup or whitespace fails the matching case.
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
  // Only position 1 of a paused cue becomes PAUZA, whatever its ETA text, including an empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paused << " " << c.position << " " << c.eta);
    EXPECT_EQ(eta_or_pause(c.paused, c.position, c.eta), c.want);
  }
}

TEST(WebPage, EtaTextOfAbsentZeroAndPositiveMinutes) {
  EXPECT_EQ(eta_text(std::nullopt), "???");
  EXPECT_EQ(eta_text(0), "");
  EXPECT_EQ(eta_text(1), "1 min");
  // The largest uint32 value shows that minutes are printed unchanged, with no conversion to hours
  // and no overflow.
  EXPECT_EQ(eta_text(4294967295u), "4294967295 min");
}

TEST(WebPage, RunningAbsentOrTrueNeverPauses) {
  // Only an explicit false pauses; an absent running value counts as running.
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
  // Year 987 is zero-padded to four digits. Years outside 0 to 9999, month 13 and hour 24 all give
  // never instead of a malformed date.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Snapshot s;
    s.updated_at = c.t;
    EXPECT_EQ(index_template(s).updated, c.want);
  }
}

TEST(WebPage, EscapesExactlyFiveCharacters) {
  // Each of the five becomes a decimal numeric reference, e.g. & (code 38) gives &#38;.
  EXPECT_EQ(escape_html("\"&'<>"), "&#34;&#38;&#39;&#60;&#62;");
  EXPECT_EQ(escape_html("žádná #; `=/ \t"), "žádná #; `=/ \t");
  // Text that is already escaped is escaped again, so callers must escape exactly once.
  EXPECT_EQ(escape_html("&#38;"), "&#38;#38;");
}

TEST(WebPage, BrokenSnapshotLockIsAPanicWithoutAnswer) {
  const WebState state = state_of(healthy({row(1, "A", 3)}));
  // A writer that throws inside write poisons the lock, after which index throws Panic instead of
  // rendering.
  EXPECT_THROW(state.snapshot->write([](Snapshot&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  try {
    (void)index(state);
    FAIL() << "index answered over a broken lock";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "snapshot lock poisoned");
  }
}

// ---- over HTTP --------------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds how long the destructor waits for serve to finish after stop is fired.
constexpr auto IO_BOUND = 10s;

// The real server with the web router on a loopback port, run by a thread of its own.
class WebServer {
 public:
  explicit WebServer(WebState state) : stop_(io_.get_executor()) {
    // The acceptor is bound to port 0 before the thread starts, so the port is known and listening
    // before the first request, with no race of the kind free_port allows.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    // use_future turns serve's Result into a future that the destructor can wait on with a bound.
    done_ = asio::co_spawn(io_, serve(std::move(acceptor), router(std::move(state)), stop_),
                           asio::use_future);
    // The thread captures this, so every member must outlive it until the destructor joins.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebServer() {
    // Order matters: fire stop, wait up to IO_BOUND for serve to return, and force io_.stop() on a
    // stall so that join cannot hang.
    stop_.fire();
    if (done_.wait_for(IO_BOUND) != std::future_status::ready) {
      ADD_FAILURE() << "server did not drain";
      io_.stop();
    } else {
      try {
        // get rethrows an exception that escaped the coroutine; it is reported apart from a
        // returned error.
        const auto result = done_.get();
        if (!result) ADD_FAILURE() << "server error: " << render(result.error());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "server failed: " << e.what();
      }
    }
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  /// Sends `request` on a fresh connection and returns every byte received until the server
  /// closes it.
  std::string exchange(const std::string& request) const { return http_exchange(port_, request); }

 private:
  asio::io_context io_;
  StopSignal stop_;
  std::uint16_t port_ = 0;
  std::future<Result<void>> done_;
  std::thread thread_;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Splits the answer into status, headers and body. Bytes without a blank line, such as the empty
// answer of a dropped connection, give status 0, no headers and an empty body.
RawResponse parse_response(const std::string& bytes) {
  RawResponse r;
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  r.body = bytes.substr(head_end + 4);
  std::size_t line_start = bytes.find("\r\n") + 2;
  // The status is the three characters after the first space, e.g. HTTP/1.1 404 Not Found gives
  // 404.
  r.status = std::stoi(bytes.substr(bytes.find(' ') + 1, 3));
  while (line_start < head_end) {
    const auto line_end = bytes.find("\r\n", line_start);
    const auto line = bytes.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Spaces after the colon are dropped, and a repeated header name keeps its last value.
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    line_start = line_end + 2;
  }
  return r;
}

std::string request(std::string_view method, std::string_view target) {
  // Connection: close asks the server to end the connection after answering, which read_to_end
  // waits for.
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method,
                     target);
}

// Reuses the queue case so the HTTP tests compare against the same queue.html fixture. It throws
// if that case is renamed.
Snapshot queue_snapshot() {
  for (auto& c : page_cases()) {
    if (std::string_view(c.fixture) == "queue") return c.snapshot;
  }
  throw std::logic_error("no queue case");
}

}  // namespace

// The query string does not affect routing. HEAD gets the page's length with no body, and POST
// gets 405 with an Allow header.
TEST(WebHttp, AnswersTheRouteAndTheStandardErrorsAroundIt) {
  WebServer server(state_of(queue_snapshot()));
  const auto page = read_file(FIXTURES / "queue.html");
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"GET", "/", 200, page, {{"content-type", "text/html; charset=utf-8"}}},
      {"GET", "/?x=1", 200, page, {{"content-type", "text/html; charset=utf-8"}}},
      {"HEAD",
       "/",
       200,
       "",
       {{"content-type", "text/html; charset=utf-8"},
        {"content-length", std::to_string(page.size())}}},
      {"POST", "/", 405, "", {{"allow", "GET,HEAD"}}},
      {"GET", "/other", 404, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    auto response = parse_response(server.exchange(request(c.method, c.target)));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(response.headers[name], value) << name;
    }
    // HEAD is left out because its content-length is that of the page, not of its empty body.
    if (c.method != "HEAD") {
      EXPECT_EQ(response.headers["content-length"], std::to_string(c.body.size()));
    }
  }
}

TEST(WebHttp, BrokenLockDropsTheConnectionAndTheServerGoesOn) {
  // As in the program: panics go to the log, where the capture sees them.
  install_panic_hook();
  LogCapture log;
  const WebState state = state_of(queue_snapshot());
  EXPECT_THROW(state.snapshot->write([](Snapshot&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  WebServer server(state);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // A poisoned lock yields no HTTP answer at all. The second attempt shows that the server still
    // accepts connections after the panic.
    EXPECT_EQ(server.exchange(request("GET", "/")), "");
  }
  // A route that does not read the snapshot still answers normally.
  EXPECT_EQ(parse_response(server.exchange(request("GET", "/other"))).status, 404);
  // The panic message may reach the log only after the exchange, so the capture is polled for up
  // to five seconds.
  EXPECT_TRUE(log.wait_for("snapshot lock poisoned", 5s));
}

// ---- in a real browser ------------------------------------------------------------------------

namespace {

// A fixed install path; the browser test is skipped when nothing is there.
constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr auto BROWSER_BOUND = 60s;

struct BrowserRun {
  std::optional<int> status;
  std::string out, err;
};

/// Runs headless Chromium on `url` with a fresh profile and waits a bounded time for it to end;
/// the browser and everything it started are killed when it does not.
BrowserRun run_chromium(const TempDir& dir, std::string_view profile,
                        std::vector<std::string> extra, const std::string& url) {
  // Each profile name gets its own user data directory inside dir, so runs share no browser state.
  std::vector<std::string> args{"--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-background-networking",
                                "--no-first-run",
                                "--disable-component-update",
                                "--disable-sync",
                                "--hide-scrollbars",
                                "--window-size=800,600",
                                "--user-data-dir=" + (dir.path() / profile).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  ChildProcess browser(CHROMIUM, args, dir.path());
  BrowserRun run;
  // An empty status means the browser outlived BROWSER_BOUND; the ChildProcess destructor then
  // kills it and its process group. Output is read before that destructor removes the files.
  run.status = browser.wait(BROWSER_BOUND);
  run.out = browser.stdout_text();
  run.err = browser.stderr_text();
  return run;
}

bool is_png(const std::string& bytes) {
  // The standard eight-byte PNG file signature.
  return bytes.starts_with("\x89PNG\r\n\x1a\n");
}

}  // namespace

TEST(WebBrowser, ChromiumRendersTheQueuePageInBothColourSchemes) {
  if (!std::filesystem::exists(CHROMIUM)) GTEST_SKIP() << CHROMIUM << " is not installed";
  Snapshot snapshot = queue_snapshot();
  snapshot.feed_error = "stream read failed: timed out";
  WebServer server(state_of(snapshot));
  TempDir dir;

  const auto run = run_chromium(dir, "dom", {"--dump-dom"}, server.url());
  // Standard error is attached to the failure message to show why Chromium failed.
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& dom = run.out;
  EXPECT_NE(dom.find("<title>Fronta vozidel</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>Fronta vozidel</h1>"), std::string::npos);
  for (const auto& r : snapshot.cue) {
    EXPECT_NE(dom.find(fmt::format("<td class=\"pos\">{}</td>", r.position)), std::string::npos);
    EXPECT_NE(dom.find("<td>" + r.plate + "</td>"), std::string::npos) << r.plate;
  }
  EXPECT_NE(dom.find("<td class=\"eta\">125 min</td>"), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"status\">"), std::string::npos);
  EXPECT_NE(dom.find("Aktualizováno: 2026-12-31 23:59:59"), std::string::npos);
  EXPECT_NE(dom.find("(stream read failed: timed out)"), std::string::npos);

  // Blink's preferred scheme: 1 light, 0 dark.
  std::map<std::string, std::string> shots;
  for (const auto& [scheme, setting] : {std::pair{"light", "1"}, std::pair{"dark", "0"}}) {
    // The screenshot lands in dir, which is removed with the TempDir unless the environment
    // variable asks for copies.
    const auto png = dir.path() / (std::string(scheme) + ".png");
    const auto shot =
        run_chromium(dir, scheme,
                     {fmt::format("--blink-settings=preferredColorScheme={}", setting),
                      "--screenshot=" + png.string()},
                     server.url());
    ASSERT_EQ(shot.status, 0) << shot.err;
    shots[scheme] = read_file(png);
    EXPECT_TRUE(is_png(shots[scheme])) << scheme;
    // Kept for a look by eye when asked for.
    if (const char* keep = std::getenv("POURLINE_WEB_SCREENSHOTS")) {
      std::filesystem::copy_file(png, std::filesystem::path(keep) / png.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  // Only checks that the two screenshots differ in bytes, not what the colours look like.
  EXPECT_NE(shots["light"], shots["dark"]) << "the colour scheme made no difference";
}
