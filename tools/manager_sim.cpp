// manager-sim: a stand-in for the plant's manager service. It serves a server-sent-events stream
// whose events each carry the whole current queue of a simulated plant: vehicles join, move to
// production and to ready, and leave; now and then the plant pauses. Scripted fault modes let the
// demo and the end-to-end tests see how the display driver copes with a misbehaving manager.
//
// With --seed every connection replays the same history, so tests can rely on what they see.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "config.hpp"
#include "http_url.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// Board documents put the orders under "queue" in the board_order layout, and Interim ones under
// "data" in the interim_order layout. Alternate switches on every event: odd-numbered events use
// the board shape and even-numbered ones the interim shape.
enum class Shape { Board, Interim, Alternate };
// Faults act at different points. NoHead, Status and Empty replace the response head in respond.
// Silence sends the head and then nothing. Drop and NonJson start after fault_after events in
// stream_events. Drip slows send_event down, and CrLf changes only the event separator in
// event_text.
enum class Fault { None, Status, Empty, Drop, NonJson, Drip, Silence, NoHead, CrLf };

// By default the simulator serves where pourline looks by default.
const HttpUrl DEFAULT_URL = *parse_http_url(DEFAULT_MANAGER_URL);

// Filled from the command line by define_options before the server starts. Every session then
// shares it by const reference and only reads it.
struct Options {
  // parse_listen later splits this at its last colon, so the host part must be a literal IPv4 or
  // IPv6 address, not a name.
  std::string listen = DEFAULT_URL.host + ":" + DEFAULT_URL.port;
  std::string path = DEFAULT_URL.target;
  unsigned interval_ms = 2000;
  // When absent, each connection seeds its own Plant from std::random_device, so connections see
  // different histories.
  std::optional<std::uint64_t> seed;
  Shape shape = Shape::Board;
  // Zero means the stream never ends on its own.
  unsigned events = 0;
  Fault fault = Fault::None;
  // Events 1 to fault_after are good. With the default of 3, drop closes the socket at event 4
  // before sending it, and non-json inserts its bad event just before event 4.
  unsigned fault_after = 3;
  unsigned status = 503;
  unsigned drip_ms = 20;
  std::string credentials;  // "user:password"; empty: no authorization required
};

// ---- the simulated plant ----------------------------------------------------------------------

struct Vehicle {
  // Built from next_id_ as "Z" plus four digits, e.g. "Z0007".
  std::string id;
  // Left empty for about one vehicle in ten, and then sent as JSON null.
  std::optional<std::string> plate;
  std::string number;
  // A vehicle marked "delete" still appears in the next event and is erased at the start of the
  // following step.
  std::string state;  // "waiting", "production", "ready", "delete"
  // Starts between 240 and 600. It only falls while the vehicle is in production, and is set to 0
  // when the vehicle becomes ready.
  std::int64_t until_finished_s = 0;
};

// All randomness comes from rng_, so a seed fixes the whole history. Adding, removing or
// reordering any chance or between call changes what a given seed replays.
class Plant {
 public:
  // Every plant starts with four waiting vehicles, Z0001 to Z0004.
  explicit Plant(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 4; ++i) join();
  }

  bool running() const { return running_; }
  std::size_t size() const { return queue_.size(); }

  // The order is erase, pause bookkeeping, advance, join. If between returns 3 at step k, steps k,
  // k+1 and k+2 skip advance, and at step k+3 pause_left_ reaches 0 and production resumes. The 6%
  // pause draw is only taken while not already paused. Joins continue during a pause.
  void step() {
    std::erase_if(queue_, [](const Vehicle& v) { return v.state == "delete"; });
    if (pause_left_ > 0) {
      if (--pause_left_ == 0) running_ = true;
    } else if (chance(0.06)) {
      running_ = false;
      pause_left_ = between(2, 5);
    }
    if (running_) advance();
    // A vehicle joins only while fewer than 12 are queued, so the queue never exceeds 12.
    if (queue_.size() < 12 && chance(0.4)) join();
  }

  // The result is {"queue" or "data": [orders...], "plant": {"running": bool}}, with one order per
  // queued vehicle, including ones marked "delete".
  json::value document(bool board) const {
    json::array orders;
    for (const auto& v : queue_) orders.push_back(board ? board_order(v) : interim_order(v));
    json::object doc;
    doc[board ? "queue" : "data"] = std::move(orders);
    doc["plant"] = json::object{{"running", running_}};
    return doc;
  }

 private:
  static json::value board_order(const Vehicle& v) {
    json::object o{{"id", v.id}, {"state", v.state}, {"until_finished_s", v.until_finished_s}};
    o["plate"] = v.plate ? json::value(*v.plate) : json::value(nullptr);
    return o;
  }

  // Carries the plate as vehicle_identification_number and adds the numeric "Number" field, which
  // the board shape omits.
  static json::value interim_order(const Vehicle& v) {
    json::object o{{"id", v.id}, {"Number", v.number}, {"state", v.state}};
    o["vehicle_identification_number"] = v.plate ? json::value(*v.plate) : json::value(nullptr);
    o["until_finished_s"] = v.until_finished_s;
    return o;
  }

  // Each call consumes randomness from rng_, so it is part of the seeded sequence.
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Both bounds are inclusive.
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Czech plates: a digit, two letters, a space and four digits; some with accented letters,
  // which the displays must reduce to ASCII.
  std::string plate() {
    // The last four entries are multi-byte UTF-8 strings, so a plate's byte length varies.
    static constexpr const char* letters[] = {"A", "B", "C", "E", "H", "J", "K", "L", "M",
                                              "P", "S", "T", "U", "Z", "Č", "Ř", "Š", "Ž"};
    // Indexes 0 to 17, covering all 18 entries.
    auto letter = [&] { return letters[between(0, std::size(letters) - 1)]; };
    // Gives for example "5KS 0042": the last number is zero-padded to four digits.
    return fmt::format("{}{}{} {:04}", between(1, 9), letter(), letter(), between(0, 9999));
  }

  // With next_id_ at 7 the vehicle gets id "Z0007" and number "7". The plate draws happen only
  // when the 10% check fails, so later draws shift by a varying amount.
  void join() {
    Vehicle v;
    v.id = fmt::format("Z{:04}", next_id_);
    v.number = std::to_string(next_id_);
    ++next_id_;
    if (!chance(0.1)) v.plate = plate();
    v.state = "waiting";
    v.until_finished_s = between(240, 600);
    queue_.push_back(std::move(v));
  }

  // At most one vehicle is in production. Each step it loses 40 to 90 seconds; e.g. 100 becomes
  // 40, then 40 minus 50 goes below zero, so it becomes ready with 0. The next waiting vehicle in
  // queue order starts only in a step where none is producing.
  void advance() {
    for (auto& v : queue_) {
      // This runs before production can finish, so a vehicle that has just become ready stays
      // "ready" for at least one event.
      if (v.state == "ready" && chance(0.5)) v.state = "delete";
    }
    auto producing = std::find_if(queue_.begin(), queue_.end(),
                                  [](const Vehicle& v) { return v.state == "production"; });
    if (producing != queue_.end()) {
      producing->until_finished_s -= between(40, 90);
      if (producing->until_finished_s <= 0) {
        producing->state = "ready";
        producing->until_finished_s = 0;
      }
      // Returning here means the next waiting vehicle enters production one step after the
      // previous one became ready.
      return;
    }
    auto next = std::find_if(queue_.begin(), queue_.end(),
                             [](const Vehicle& v) { return v.state == "waiting"; });
    if (next != queue_.end()) next->state = "production";
  }

  std::mt19937_64 rng_;
  std::deque<Vehicle> queue_;
  bool running_ = true;
  // Steps of pause still to go. It is only above 0 while running_ is false.
  int pause_left_ = 0;
  int next_id_ = 1;
};

// ---- one connection ---------------------------------------------------------------------------

void note(const std::string& text) {
  // Logs go to standard error, because standard output carries only the listening line that tests
  // read.
  fmt::print(stderr, "manager-sim: {}\n", text);
}

// Frames bytes as one HTTP/1.1 chunk: the length in hex, CRLF, the data, CRLF. For example, 26
// bytes give "1a\r\n...\r\n". An empty argument would produce the stream terminator, and
// event_text never returns empty text.
std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

asio::awaitable<void> pause_for(unsigned ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Keeps the connection open, sending nothing, until the client goes away.
asio::awaitable<void> hold_silent(beast::tcp_stream& stream) {
  char byte = 0;
  stream.expires_never();
  co_await stream.socket().async_read_some(asio::buffer(&byte, 1),
                                           asio::as_tuple(asio::use_awaitable));
}

// Takes the response by value so the buffer outlives the suspended write.
asio::awaitable<void> send_whole(beast::tcp_stream& stream, std::string response) {
  co_await asio::async_write(stream, asio::buffer(response), asio::use_awaitable);
}

// Each header in extra_headers must already end in CRLF. Connection: close tells the client no
// further response follows.
std::string simple_response(unsigned status, std::string_view extra_headers,
                            std::string_view body) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  return fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, std::string_view(reason), extra_headers, body.size(), body);
}

// n counts from 1. Events 5, 10, 15 and so on are preceded by an SSE comment ": keep-alive" in the
// same chunk.
std::string event_text(const Plant& plant, const Options& opt, unsigned n) {
  const bool board = opt.shape == Shape::Board || (opt.shape == Shape::Alternate && n % 2 == 1);
  const auto separator = opt.fault == Fault::CrLf ? "\r\n\r\n" : "\n\n";
  std::string text;
  if (n % 5 == 0) text = fmt::format(": keep-alive{}", separator);
  return text + fmt::format("data: {}{}", json::serialize(plant.document(board)), separator);
}

// Under drip each byte is its own chunk followed by drip_ms of pause. A 300-byte event at 20 ms
// takes about 6 seconds, longer than the default interval.
asio::awaitable<void> send_event(beast::tcp_stream& stream, const std::string& text,
                                 const Options& opt) {
  if (opt.fault != Fault::Drip) {
    co_await send_whole(stream, chunk(text));
    co_return;
  }
  for (char byte : text) {
    co_await send_whole(stream, chunk(std::string_view(&byte, 1)));
    co_await pause_for(opt.drip_ms);
  }
}

// After the response head: the event stream, with the fault of the options.
asio::awaitable<void> stream_events(beast::tcp_stream& stream, const Options& opt,
                                    unsigned connection) {
  // Each connection gets a fresh plant, so with --seed every client sees the same history from
  // event 1.
  Plant plant(opt.seed ? *opt.seed : std::random_device{}());
  for (unsigned n = 1;; ++n) {
    const bool faulty_now = n > opt.fault_after;
    // The socket closes without the terminating zero chunk, so the client sees the stream cut off.
    if (opt.fault == Fault::Drop && faulty_now) {
      note(fmt::format("#{}: dropping the connection", connection));
      stream.socket().close();
      co_return;
    }
    // The bad event is sent on every later iteration in addition to the regular event, which still
    // follows.
    if (opt.fault == Fault::NonJson && faulty_now) {
      co_await send_whole(stream, chunk("data: this is not JSON\n\n"));
    }
    co_await send_event(stream, event_text(plant, opt, n), opt);
    note(fmt::format("#{}: event {} ({} vehicles, plant {})", connection, n, plant.size(),
                     plant.running() ? "running" : "paused"));
    // After the last event the zero-length chunk ends the chunked body cleanly, and session then
    // shuts the socket down.
    if (opt.events != 0 && n == opt.events) {
      co_await send_whole(stream, "0\r\n\r\n");
      co_return;
    }
    // The plant steps only after the pause, so event 1 shows the initial four vehicles.
    co_await pause_for(opt.interval_ms);
    plant.step();
  }
}

// Requires an exact string match of the Authorization header against the encoded credentials.
bool authorized(const http::request<http::empty_body>& request, const Options& opt) {
  return opt.credentials.empty() ||
         request[http::field::authorization] == basic_authorization(opt.credentials);
}

// The request head must arrive within 30 seconds. Once it does, the checks run in this order:
// path, authorization, then head-replacing faults, before any stream is sent.
asio::awaitable<void> respond(beast::tcp_stream& stream, const Options& opt, unsigned connection) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  stream.expires_after(std::chrono::seconds(30));
  co_await http::async_read(stream, buffer, request, asio::use_awaitable);
  stream.expires_never();
  note(fmt::format("#{}: {} {} (Accept: {})", connection, std::string_view(request.method_string()),
                   std::string_view(request.target()),
                   std::string_view(request[http::field::accept])));

  // The whole target, including any query string, must equal --path.
  if (request.target() != opt.path) {
    co_return co_await send_whole(stream, simple_response(404, "", "no such stream\n"));
  }
  if (!authorized(request, opt)) {
    co_return co_await send_whole(
        stream, simple_response(401, "WWW-Authenticate: Basic realm=\"manager\"\r\n", ""));
  }
  switch (opt.fault) {
    case Fault::NoHead:
      co_return co_await hold_silent(stream);
    case Fault::Status:
      co_return co_await send_whole(stream, simple_response(opt.status, "", "simulated fault\n"));
    case Fault::Empty:
      co_return co_await send_whole(stream, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    default:
      break;
  }
  co_await send_whole(stream,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                      "no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
  if (opt.fault == Fault::Silence) co_return co_await hold_silent(stream);
  co_await stream_events(stream, opt, connection);
}

// Errors from respond, such as a client disconnect or the 30-second read limit, are logged and end
// the session without a shutdown call.
asio::awaitable<void> session(tcp::socket socket, const Options& opt, unsigned connection) {
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await respond(stream, opt, connection);
  } catch (const boost::system::system_error& e) {
    note(fmt::format("#{}: connection ended: {}", connection, e.code().message()));
    co_return;
  }
  note(fmt::format("#{}: closing", connection));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Sessions are spawned detached on the acceptor's executor. With the single context.run thread
// they interleave but never run at once, and they read opt, which lives in main for the whole run.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Options& opt) {
  for (unsigned connection = 1;; ++connection) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_spawn(acceptor.get_executor(), session(std::move(socket), opt, connection), asio::detached);
  }
}

// ---- command line -----------------------------------------------------------------------------

const std::map<std::string, Shape> SHAPES = {
    {"board", Shape::Board}, {"interim", Shape::Interim}, {"alternate", Shape::Alternate}};
const std::map<std::string, Fault> FAULTS = {
    {"none", Fault::None},       {"status", Fault::Status},    {"empty", Fault::Empty},
    {"drop", Fault::Drop},       {"non-json", Fault::NonJson}, {"drip", Fault::Drip},
    {"silence", Fault::Silence}, {"no-head", Fault::NoHead},   {"crlf", Fault::CrLf}};

// Splits at the last colon, so "[::1]:8080" works; the brackets around an IPv6 host are removed
// before make_address. A port above 65535 or a non-numeric port gives nullopt.
std::optional<tcp::endpoint> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  try {
    const auto port = std::stoul(text.substr(colon + 1));
    if (port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(port));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void define_options(CLI::App& app, Options& opt) {
  app.add_option("--listen", opt.listen, "address:port to serve on (port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--path", opt.path, "path of the event stream")->capture_default_str();
  app.add_option("--interval", opt.interval_ms, "milliseconds between events")
      ->capture_default_str();
  // Without a value each connection draws its own random seed.
  app.add_option("--seed", opt.seed, "fixed seed: every connection replays the same queue");
  app.add_option("--shape", opt.shape, "document shape")
      ->transform(CLI::CheckedTransformer(SHAPES))
      ->option_text("board|interim|alternate");
  app.add_option("--events", opt.events, "end each stream after this many events (0: never)")
      ->capture_default_str();
  app.add_option("--fault", opt.fault,
                 "status: answer --status; empty: 200 without a body; drop: close after "
                 "--fault-after events; non-json: a bad event after --fault-after events; drip: "
                 "one byte per --drip-ms; silence: the head, then nothing; no-head: nothing at "
                 "all; crlf: events closed by CR LF CR LF")
      ->transform(CLI::CheckedTransformer(FAULTS))
      ->option_text("none|status|empty|drop|non-json|drip|silence|no-head|crlf");
  app.add_option("--fault-after", opt.fault_after, "good events before drop or non-json")
      ->capture_default_str();
  app.add_option("--status", opt.status, "status code of the status fault")
      ->check(CLI::Range(100, 599))
      ->capture_default_str();
  app.add_option("--drip-ms", opt.drip_ms, "pause between bytes of the drip fault")
      ->capture_default_str();
  app.add_option("--require-auth", opt.credentials,
                 "user:password that clients must send as HTTP Basic authorization");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"manager-sim \xE2\x80\x94 a simulated manager event stream for pourline"};
  Options opt;
  define_options(app, opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit returns 0 for --help, which gives exit code 0; parse errors give exit code 2.
    return app.exit(e) == 0 ? 0 : 2;  // help is no error; a usage error is
  }

  const auto endpoint = parse_listen(opt.listen);
  if (!endpoint) {
    fmt::print(stderr, "manager-sim: invalid --listen address \"{}\"\n", opt.listen);
    return 2;
  }
  try {
    asio::io_context context;
    // Opening and binding happen here. A busy or unusable address throws, which leads to exit code
    // 1.
    tcp::acceptor acceptor(context, *endpoint);
    // Reads back the actual port, which differs from the requested one when --listen asked for
    // port 0.
    const auto bound = acceptor.local_endpoint();
    const auto host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                              : bound.address().to_string();
    // The one line on standard output: tests read it to learn the port.
    fmt::print("manager-sim listening on http://{}:{}{}\n", host, bound.port(), opt.path);
    // Flushing makes the line reach a test reading through a pipe right away, rather than waiting
    // for the buffer to fill.
    std::fflush(stdout);

    asio::signal_set signals(context, SIGINT, SIGTERM);
    // SIGINT or SIGTERM stops the context, so run returns and main exits with 0.
    signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
    // Rethrowing lets a failure in accept_loop escape context.run into the catch below, giving
    // exit code 1.
    co_spawn(context, accept_loop(acceptor, opt), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
    context.run();
  } catch (const std::exception& e) {
    fmt::print(stderr, "manager-sim: {}\n", e.what());
    return 1;
  }
  return 0;
}
