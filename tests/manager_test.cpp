#include "manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "log.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// ---- documents and helpers --------------------------------------------------------------------

// A board document whose queue holds one order per id.
std::string board(std::initializer_list<std::string_view> ids) {
  std::string queue;
  for (auto id : ids) queue += fmt::format("{}{{\"id\":\"{}\"}}", queue.empty() ? "" : ",", id);
  return fmt::format("{{\"queue\":[{}]}}", queue);
}

std::string event(std::string_view document) {
  return fmt::format("data: {}\n\n", document);
}

std::vector<std::string> ids_of(const Feed& feed) {
  std::vector<std::string> ids;
  for (const auto& order : feed.orders) ids.push_back(order.id);
  return ids;
}

std::vector<std::string> plates_of(const Snapshot& s) {
  std::vector<std::string> plates;
  for (const auto& row : s.cue) plates.push_back(row.plate);
  return plates;
}

// Polls `done` on the test thread (never on a worker) until it holds or `timeout` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- a scripted HTTP server -------------------------------------------------------------------

// What the server does with one connection: write each step after its pause, then close, or keep
// the connection open until the server goes away.
struct Step {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
struct Script {
  std::vector<Step> steps;
  bool hold_open = false;
};

Script respond(std::string raw, bool hold_open = false) {
  return {{{std::move(raw)}}, hold_open};
}

std::string chunked_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
}
std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}
const std::string LAST_CHUNK = "0\r\n\r\n";

// A server on 127.0.0.1 with a port of the system's choice, on its own thread. Connection n gets
// script n (the last script repeats); every request head and connection time is recorded.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Script> scripts)
      : scripts_(std::move(scripts)),
        acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ScriptedServer() {
    context_.stop();
    thread_.join();
  }

  std::string url(std::string_view userinfo = "") const {
    return fmt::format("http://{}127.0.0.1:{}/stream", userinfo, acceptor_.local_endpoint().port());
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (std::size_t n = 0;; ++n) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(std::chrono::steady_clock::now());
      }
      const auto& script = scripts_[std::min(n, scripts_.size() - 1)];
      asio::co_spawn(context_, serve(std::move(socket), script), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, const Script& script) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 64 * 1024),
                                                   "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, n));
    }
    asio::steady_timer timer(context_);
    for (const auto& step : script.steps) {
      timer.expires_after(step.pause);
      co_await timer.async_wait(asio::use_awaitable);
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(step.bytes),
                                                            asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
    if (script.hold_open) {
      char byte = 0;  // until the client goes away or the server stops
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::vector<Script> scripts_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> connections_;
};

// A URL on which nothing listens: a port just released by the system.
std::string refused_url() {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return fmt::format("http://127.0.0.1:{}/stream", port);
}

// ---- running the client -----------------------------------------------------------------------

// What one connection attempt came to.
struct Attempt {
  std::optional<std::string> connect_error;     // rendered
  std::vector<std::vector<std::string>> feeds;  // order ids of every applied feed
  std::string end;                              // rendered reason the stream ended
};

Attempt attempt(const std::string& url, ClientOptions options = {}) {
  asio::io_context context;
  auto run = [&]() -> asio::awaitable<Attempt> {
    Attempt out;
    auto client = ManagerClient::create(url, options);
    auto opened = co_await client->open_stream();
    if (!opened) {
      out.connect_error = render(opened.error());
      co_return out;
    }
    out.end = render(co_await client->pump_stream(
        std::move(*opened), [&](Feed feed) { out.feeds.push_back(ids_of(feed)); }));
    co_return out;
  };
  auto result = asio::co_spawn(context, run(), asio::use_future);
  context.run();
  return result.get();
}

// A feed task on a scheduler of two threads, stopped and joined at the end of the test.
class RunningLoop {
 public:
  RunningLoop(std::string url, StreamLoopOptions options)
      : stop_(context_.get_executor()), work_(asio::make_work_guard(context_)) {
    asio::co_spawn(context_, run_stream_loop(std::move(url), snapshot_, stop_, options),
                   [this](std::exception_ptr) { finished_ = true; });
    for (auto& t : threads_) t = std::thread([this] { context_.run(); });
  }
  ~RunningLoop() {
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  Snapshot snapshot() const {
    return snapshot_->read([](const Snapshot& s) { return s; });
  }
  void stop() { stop_.fire(); }
  bool finished() const { return finished_; }

 private:
  asio::io_context context_;
  SharedSnapshot snapshot_ = make_snapshot();
  StopSignal stop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> finished_{false};
  std::array<std::thread, 2> threads_;
};

StreamLoopOptions quick_reconnect() {
  StreamLoopOptions options;
  options.reconnect_delay = 50ms;
  return options;
}

// ---- framing and event parsing ----------------------------------------------------------------

TEST(FindSubsequence, FindsTheFirstOccurrence) {
  struct Case {
    std::string_view data, pattern;
    std::optional<std::size_t> want;
  } cases[] = {
      {"a\n\nb\n\n", "\n\n", 1},          {"\n\n", "\n\n", 0},
      {"a\nb\n", "\n\n", std::nullopt},   {"\n", "\n\n", std::nullopt},
      {"", "\n\n", std::nullopt},         {"abc", "", 0},
      {"\r\n\r\n", "\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(find_subsequence(c.data, c.pattern), c.want);
  }
}

TEST(ParseSseEvent, ReadsDataLinesAndIgnoresTheRest) {
  struct Case {
    const char* label;
    std::string block;
    std::optional<std::vector<std::string>> want_ids;  // nothing: no event
    std::string error_prefix;                          // empty: no error
  } cases[] = {
      {"space after the colon", "data: " + board({}), std::vector<std::string>{}, ""},
      {"no space after the colon", "data:" + board({"A1"}), std::vector<std::string>{"A1"}, ""},
      {"data over two lines joined with LF", "data: {\"queue\":\ndata: []}",
       std::vector<std::string>{}, ""},
      {"comment only", ": keep-alive", std::nullopt, ""},
      {"event line without data", "event: queue", std::nullopt, ""},
      {"event and id lines ignored", "event: queue\nid: 7\ndata: " + board({"B2"}),
       std::vector<std::string>{"B2"}, ""},
      {"CR LF lines", "event: queue\r\ndata: " + board({"C3"}) + "\r",
       std::vector<std::string>{"C3"}, ""},
      {"blank data", "data:   \ndata: \t", std::nullopt, ""},
      {"empty block", "", std::nullopt, ""},
      {"field names are case-sensitive", "Data: " + board({"X"}), std::nullopt, ""},
      {"a bare data without colon", "data", std::nullopt, ""},
      {"only one leading space removed", "data:  " + board({"D4"}), std::vector<std::string>{"D4"},
       ""},
      {"not JSON", "data: {oops", std::nullopt, "SSE data is not valid JSON: "},
      {"JSON followed by more", "data: {\"queue\":[]} x", std::nullopt,
       "SSE data is not valid JSON: "},
      {"two documents on two lines", "data: {\"queue\":[]}\ndata: {\"queue\":[]}", std::nullopt,
       "SSE data is not valid JSON: "},
      {"not UTF-8 outside the data", ": \xC3\x28\ndata: " + board({}), std::nullopt,
       "SSE event is not valid UTF-8: "},
      {"surrogate encoded in UTF-8", "data: \"\xED\xA0\x80\"", std::nullopt,
       "SSE event is not valid UTF-8: "},
      {"an unknown shape", "data: {}", std::nullopt,
       "unrecognized manager feed shape (no 'queue' or 'data' key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = parse_sse_event(c.block);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(render(result.error()).starts_with(c.error_prefix)) << render(result.error());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << render(result.error());
    ASSERT_EQ(result->has_value(), c.want_ids.has_value());
    if (c.want_ids) {
      EXPECT_EQ(ids_of(**result), *c.want_ids);
    }
  }
}

// Every case is fed three ways: in its own chunks, as one chunk and one byte at a time; the
// outcome must not depend on how the bytes arrive.
TEST(EventFramer, CutsEventsAtLfLfHoweverTheBytesArrive) {
  const std::string bad = "data: not json\n\n";
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    std::vector<std::vector<std::string>> want_feeds;
    std::string error_prefix;
    std::size_t want_pending = 0;
  } cases[] = {
      {"two events in one chunk", {event(board({"A"})) + event(board({"B"}))}, {{"A"}, {"B"}}, ""},
      {"one event over three chunks",
       {"data: {\"queue\":[{\"id\"", ":\"A\"}]}\n", "\n"},
       {{"A"}},
       ""},
      {"separator split over two chunks", {"data: " + board({"A"}) + "\n", "\nda"}, {{"A"}}, "", 2},
      {"CR LF lines inside LF LF framing", {"data: " + board({"A"}) + "\r\n\n"}, {{"A"}}, ""},
      {"CR LF CR LF never yields",
       {"data: " + board({"A"}) + "\r\n\r\n", "data: " + board({"B"}) + "\r\n\r\n"},
       {},
       "",
       2 * ("data: " + board({"A"}) + "\r\n\r\n").size()},
      {"comment and empty blocks yield nothing", {": hello\n\n\n\nevent: x\n\n"}, {}, ""},
      {"an incomplete event stays pending", {event(board({"A"})) + "data: {"}, {{"A"}}, "", 7},
      {"a bad event ends the connection and loses what follows",
       {event(board({"A"})) + bad + event(board({"B"}))},
       {{"A"}},
       "SSE data is not valid JSON"},
      {"a block that is not UTF-8",
       {"data: \xFF\n\n" + event(board({"A"}))},
       {},
       "SSE event is not valid UTF-8"},
  };
  enum class Mode { AsGiven, Whole, ByteByByte };
  for (const auto& c : cases) {
    for (auto mode : {Mode::AsGiven, Mode::Whole, Mode::ByteByByte}) {
      SCOPED_TRACE(fmt::format("{} (mode {})", c.label, static_cast<int>(mode)));
      std::vector<std::string> pieces;
      std::string whole;
      for (const auto& chunk : c.chunks) whole += chunk;
      if (mode == Mode::AsGiven) pieces = c.chunks;
      if (mode == Mode::Whole) pieces = {whole};
      if (mode == Mode::ByteByByte) {
        for (char byte : whole) pieces.emplace_back(1, byte);
      }
      EventFramer framer;
      std::vector<std::vector<std::string>> feeds;
      std::optional<Error> error;
      for (const auto& piece : pieces) {
        auto framed = framer.feed(piece);
        for (const auto& feed : framed.feeds) feeds.push_back(ids_of(feed));
        if (framed.error) {
          error = framed.error;
          break;
        }
      }
      EXPECT_EQ(feeds, c.want_feeds);
      if (c.error_prefix.empty()) {
        EXPECT_FALSE(error.has_value()) << render(*error);
        EXPECT_EQ(framer.pending_size(), c.want_pending);
      } else {
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(render(*error).starts_with(c.error_prefix)) << render(*error);
      }
    }
  }
}

TEST(EventFramer, EndsTheConnectionWhenAnEventOutgrowsTheCap) {
  EventFramer framer;
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(framer.feed(mebibyte).error.has_value());
  // Complete events do not count against the cap; only the bytes still waiting for a separator.
  auto framed = framer.feed("\n\n" + event(board({"A"})) + "y");
  EXPECT_FALSE(framed.error.has_value());
  EXPECT_EQ(framer.pending_size(), 1u);
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(framer.feed(mebibyte).error.has_value());
  ASSERT_FALSE(framer.feed(mebibyte.substr(1)).error.has_value());
  EXPECT_EQ(framer.pending_size(), MAX_PENDING_EVENT_BYTES);
  framed = framer.feed("z");
  ASSERT_TRUE(framed.error.has_value());
  EXPECT_EQ(render(*framed.error),
            "stream read error: an event exceeded 16 MiB without a separator");
}

// ---- URLs -------------------------------------------------------------------------------------

TEST(ParseHttpUrl, TakesPlainHttpUrlsApart) {
  struct Case {
    std::string_view url;
    std::string host, port, host_header, target;
    std::optional<std::string> credentials;
  } cases[] = {
      {"http://127.0.0.1:7779/stream", "127.0.0.1", "7779", "127.0.0.1:7779", "/stream", {}},
      {"HTTP://manager/", "manager", "80", "manager", "/", {}},
      {"http://manager", "manager", "80", "manager", "/", {}},
      {"http://manager:80?x=1#frag", "manager", "80", "manager", "/?x=1", {}},
      {"http://[::1]:8080/a/b?c", "::1", "8080", "[::1]:8080", "/a/b?c", {}},
      {"http://user:p%40ss@h/s", "h", "80", "h", "/s", "user:p@ss"},
      {"http://user@h:81/s", "h", "81", "h:81", "/s", "user:"},
      {"http://a:b@c@h/", "h", "80", "h", "/", "a:b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    const auto url = parse_http_url(c.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->basic_credentials, c.credentials);
  }
}

TEST(ManagerClient, EveryAttemptWithAnUnusableUrlFailsToConnect) {
  for (const std::string url :
       {"", "https://127.0.0.1:1/stream", "ftp://127.0.0.1/", "127.0.0.1:7779/stream", "http://",
        "http://:80/", "http:/x", "http://h:65536/", "http://h:7x/", "http://[::1/",
        "http://h/a b"}) {
    SCOPED_TRACE(url);
    const auto got = attempt(url);
    ASSERT_TRUE(got.connect_error.has_value());
    EXPECT_TRUE(got.connect_error->starts_with("stream connect failed: invalid URL"))
        << *got.connect_error;
  }
  EXPECT_NE(attempt("https://x/").connect_error->find("unsupported URL scheme \"https\""),
            std::string::npos);
}

// ---- the client against a server --------------------------------------------------------------

TEST(ManagerClient, ReadsEveryKindOfResponse) {
  const auto good = event(board({"A"}));
  struct Case {
    const char* label;
    Script script;
    std::optional<std::string> connect_error_prefix;
    std::vector<std::vector<std::string>> want_feeds;
    std::string end_prefix;
  } cases[] = {
      {"a 503 is an error status",
       respond("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"),
       "stream returned error status: HTTP status 503 Service Unavailable from http://127.0.0.1:",
       {},
       ""},
      {"a 400 is an error status",
       respond("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
       "stream returned error status: HTTP status 400 ",
       {},
       ""},
      {"a 555 is an error status without a standard reason",
       respond("HTTP/1.1 555 Odd\r\nContent-Length: 0\r\n\r\n"),
       "stream returned error status: HTTP status 555 from http://127.0.0.1:",
       {},
       ""},
      {"an empty 200 body ends the stream",
       respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
       {},
       {},
       "stream ended"},
      {"a redirect status is read as the stream",
       respond("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"),
       {},
       {},
       "stream ended"},
      {"a chunked body with events across chunk boundaries",
       {{{chunked_head() + chunk(good.substr(0, 10))},
         {chunk(good.substr(10) + event(board({"B", "C"})).substr(0, 3))},
         {chunk(event(board({"B", "C"})).substr(3)) + LAST_CHUNK}}},
       {},
       {{"A"}, {"B", "C"}},
       "stream ended"},
      {"a body with a content length",
       respond(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", good.size(), good)),
       {},
       {{"A"}},
       "stream ended"},
      {"a body delimited by the connection's close",
       respond("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + good),
       {},
       {{"A"}},
       "stream ended"},
      {"a body cut short is a read error",
       respond(
           fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", good.size() + 5, good)),
       {},
       {{"A"}},
       "stream read error: reading from http://127.0.0.1:"},
      {"a bad event ends the stream",
       respond(chunked_head() + chunk(good + "data: nope\n\n" + event(board({"B"}))), true),
       {},
       {{"A"}},
       "SSE data is not valid JSON: "},
      {"a malformed head fails the attempt",
       respond("SPDY/9 200 OK\r\n\r\n"),
       "stream connect failed: no response head from http://127.0.0.1:",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server({c.script});
    const auto got = attempt(server.url());
    ASSERT_EQ(got.connect_error.has_value(), c.connect_error_prefix.has_value())
        << got.connect_error.value_or(got.end);
    if (c.connect_error_prefix) {
      EXPECT_TRUE(got.connect_error->starts_with(*c.connect_error_prefix)) << *got.connect_error;
      continue;
    }
    EXPECT_EQ(got.feeds, c.want_feeds);
    EXPECT_TRUE(got.end.starts_with(c.end_prefix)) << got.end;
  }
}

TEST(ManagerClient, RefusedConnectionFailsToConnect) {
  const auto url = refused_url();
  const auto got = attempt(url);
  ASSERT_TRUE(got.connect_error.has_value());
  EXPECT_TRUE(got.connect_error->starts_with("stream connect failed: cannot connect to " + url))
      << *got.connect_error;
}

TEST(ManagerClient, SendsAcceptAndBasicAuthorizationButNeverShowsThePassword) {
  ScriptedServer server({respond("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")});
  const auto got = attempt(server.url("operator:s%C3%A9cret:1@"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /stream HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept: text/event-stream\r\n"), std::string::npos);
  // base64 of "operator:sécret:1"
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic b3BlcmF0b3I6c8OpY3JldDox\r\n"),
            std::string::npos)
      << requests[0];

  ASSERT_TRUE(got.connect_error.has_value());
  EXPECT_NE(got.connect_error->find("http://operator:***@127.0.0.1:"), std::string::npos)
      << *got.connect_error;
  EXPECT_EQ(got.connect_error->find("cret"), std::string::npos);
}

TEST(ManagerClient, ReadTimeOutBoundsTheHeadAndEveryBodyRead) {
  ClientOptions options;
  options.read_timeout = 300ms;
  {
    SCOPED_TRACE("no response head");
    ScriptedServer server({Script{{}, true}});
    const auto got = attempt(server.url(), options);
    ASSERT_TRUE(got.connect_error.has_value());
    EXPECT_TRUE(got.connect_error->starts_with("stream connect failed: no response head from "));
    EXPECT_TRUE(got.connect_error->ends_with("nothing received for 300 ms")) << *got.connect_error;
  }
  {
    SCOPED_TRACE("silence after an event; the time-out restarts after every read");
    ScriptedServer server({Script{{{chunked_head()},
                                   {chunk(event(board({"A"}))), 200ms},
                                   {chunk(event(board({"B"}))), 200ms}},
                                  true}});
    const auto got = attempt(server.url(), options);
    EXPECT_EQ(got.feeds, (std::vector<std::vector<std::string>>{{"A"}, {"B"}}));
    EXPECT_TRUE(got.end.starts_with("stream read error: reading from http://127.0.0.1:"))
        << got.end;
    EXPECT_TRUE(got.end.ends_with("nothing received for 300 ms")) << got.end;
  }
}

// ---- the feed task ----------------------------------------------------------------------------

TEST(StreamLoop, RecordsFailedAttemptsKeepsTheQueueAndHidesThePassword) {
  LogCapture log;
  ScriptedServer server(
      {respond(
           chunked_head() +
           chunk(event(R"({"queue":[{"id":"A1","plate":"1AB 2345"}],"plant":{"running":false}})")) +
           LAST_CHUNK),
       respond("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")});
  const auto shown = server.url("op:***@");
  RunningLoop loop(server.url("op:hunter2@"), quick_reconnect());

  ASSERT_TRUE(eventually([&] { return loop.snapshot().feed_error.has_value(); }));
  const auto s = loop.snapshot();
  EXPECT_EQ(plates_of(s), std::vector<std::string>{"1AB 2345"});
  EXPECT_EQ(s.running, std::optional<bool>(false));
  EXPECT_FALSE(s.connected);
  const auto failure =
      "stream returned error status: HTTP status 503 Service Unavailable from " + shown;
  EXPECT_EQ(s.feed_error, failure);
  EXPECT_TRUE(s.updated_at.has_value());

  loop.stop();
  ASSERT_TRUE(log.wait_for("stream loop stopped", 5s));
  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "connected to manager stream " + shown);
  EXPECT_EQ(messages[1], "manager stream dropped, reconnecting: stream ended");
  EXPECT_EQ(messages[2], "manager stream connect failed: " + failure);
  EXPECT_EQ(messages.back(), "stream loop stopped");
  for (const auto& m : messages) EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
  EXPECT_TRUE(eventually([&] { return loop.finished(); }));
}

TEST(StreamLoop, BadEventDropsTheConnectionAndReconnectsAfterTheDelay) {
  LogCapture log;
  ScriptedServer server({
      respond(chunked_head() +
              chunk(event(board({"A"})) + "data: nope\n\n" + event(board({"LOST"})))),
      Script{{{chunked_head() + chunk(event(board({"C"})))}, {LAST_CHUNK, 300ms}}},
  });
  RunningLoop loop(server.url(), StreamLoopOptions{});  // the real reconnect delay

  ASSERT_TRUE(log.wait_for("manager stream dropped, reconnecting: ", 5s));
  EXPECT_EQ(plates_of(loop.snapshot()), std::vector<std::string>{"A"});
  EXPECT_TRUE(loop.snapshot().connected);

  ASSERT_TRUE(
      eventually([&] { return plates_of(loop.snapshot()) == std::vector<std::string>{"C"}; }));
  // Stopping while the stream is open changes nothing until that stream ends by itself.
  loop.stop();
  ASSERT_TRUE(log.wait_for("stream loop stopped", 5s));

  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_GE(connections[1] - connections[0], RECONNECT_DELAY - 100ms);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(
      messages[1].starts_with("manager stream dropped, reconnecting: SSE data is not valid JSON: "))
      << messages[1];
  EXPECT_EQ(messages[3], "manager stream dropped, reconnecting: stream ended");
}

TEST(StreamLoop, UnusableUrlOrRefusedConnectionKeepsRetrying) {
  for (const auto& url : {std::string("https://127.0.0.1:7779/stream"), refused_url()}) {
    SCOPED_TRACE(url);
    LogCapture log;
    RunningLoop loop(url, quick_reconnect());
    ASSERT_TRUE(eventually(
        [&] { return log.count("manager stream connect failed: stream connect failed: ") >= 3; }));
    const auto s = loop.snapshot();
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(s.cue.empty());
    ASSERT_TRUE(s.feed_error.has_value());
    EXPECT_TRUE(s.feed_error->starts_with("stream connect failed: "));
    loop.stop();
    EXPECT_TRUE(log.wait_for("stream loop stopped", 5s));
  }
}

TEST(StreamLoop, ClientThatCannotBeBuiltEndsTheTaskAtOnce) {
  LogCapture log;
  StreamLoopOptions options;
  options.client.read_timeout = 0ms;
  RunningLoop loop("http://127.0.0.1:7779/stream", options);
  ASSERT_TRUE(eventually([&] { return loop.finished(); }));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"failed to build manager client: " +
                                                     std::string(CLIENT_BUILD_FAILED)});
  EXPECT_EQ(log.events().at(0).level, Level::Error);
  EXPECT_FALSE(loop.snapshot().updated_at.has_value());
}

// ---- against the manager simulator ------------------------------------------------------------

// manager-sim on a free loopback port, killed at the end of the test.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args)
      : process_(std::filesystem::path(POURLINE_TOOLS_DIR) / "manager-sim",
                 listening_on_any_port(std::move(args)), std::filesystem::temp_directory_path()) {
    // Its one line on standard output names the port it got.
    eventually([&] {
      const auto out = process_.stdout_text();
      const auto at = out.find("http://");
      const auto end = out.find('\n', at);
      if (at == std::string::npos || end == std::string::npos) return false;
      url_ = out.substr(at, end - at);
      return true;
    });
  }
  const std::string& url() const { return url_; }
  /// What the simulator said on standard error, for failure messages.
  std::string notes() const { return process_.stderr_text(); }

 private:
  static std::vector<std::string> listening_on_any_port(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return args;
  }
  ChildProcess process_;
  std::string url_;
};

TEST(StreamLoop, FollowsTheSimulatedManager) {
  LogCapture log;
  Simulator sim({"--seed", "7", "--interval", "50", "--shape", "alternate"});
  ASSERT_FALSE(sim.url().empty());
  RunningLoop loop(sim.url(), quick_reconnect());

  std::vector<std::vector<CueRow>> seen;
  ASSERT_TRUE(eventually([&] {
    auto cue = loop.snapshot().cue;
    if (!cue.empty() && (seen.empty() || seen.back() != cue)) seen.push_back(cue);
    return seen.size() >= 4;
  }));
  EXPECT_TRUE(loop.snapshot().connected);
  EXPECT_EQ(log.messages().at(0), "connected to manager stream " + sim.url());
  EXPECT_EQ(log.count("manager stream dropped"), 0u);
}

TEST(StreamLoop, SurvivesTheSimulatorsFaults) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"--fault", "status", "--status", "502"},
       "manager stream connect failed: stream returned error status: HTTP status 502 "},
      {{"--fault", "non-json", "--fault-after", "1"},
       "manager stream dropped, reconnecting: SSE data is not valid JSON: "},
      {{"--fault", "drop", "--fault-after", "1"},
       "manager stream dropped, reconnecting: stream read error: "},
      {{"--fault", "empty"}, "manager stream dropped, reconnecting: stream ended"},
      {{"--fault", "silence"}, "manager stream dropped, reconnecting: stream read error: "},
      {{"--fault", "no-head"}, "manager stream connect failed: stream connect failed: "},
      {{"--require-auth", "op:pw"},
       "manager stream connect failed: stream returned error status: HTTP status 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    LogCapture log;
    auto args = c.args;
    args.insert(args.end(), {"--interval", "50"});
    Simulator sim(args);
    auto options = quick_reconnect();
    options.client.read_timeout = 300ms;
    RunningLoop loop(sim.url(), options);
    EXPECT_TRUE(log.wait_for(c.warning, 5s))
        << fmt::format("{}\n{}", fmt::join(log.messages(), "\n"), sim.notes());
  }
}

TEST(StreamLoop, DripFedEventsAreAppliedOnce) {
  LogCapture log;
  Simulator sim({"--seed", "1", "--fault", "drip", "--drip-ms", "0", "--events", "2"});
  RunningLoop loop(sim.url(), quick_reconnect());
  ASSERT_TRUE(log.wait_for("manager stream dropped, reconnecting: stream ended", 10s));
  EXPECT_TRUE(loop.snapshot().connected);
  EXPECT_FALSE(loop.snapshot().cue.empty());
}

}  // namespace
