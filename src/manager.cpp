/*
 * Turns the manager's server-sent event stream into snapshot updates. open_stream resolves,
 * connects and sends one GET over plain HTTP, reads only the response head, then hands the socket,
 * buffer and parser to pump_stream. pump_stream reads the body in 64 KiB chunks into an
 * EventFramer. The framer cuts the bytes at EVENT_SEPARATOR, checks each block as strict UTF-8,
 * joins its data lines and reads them as JSON into a Feed. follow_stream repeats connect-and-pump
 * on one strand, writing each Feed or connect failure into the shared snapshot and waiting
 * reconnect_delay between attempts until the stop signal fires.
 */
#include "manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parser.hpp>
#include <cctype>

#include "clock.hpp"
#include "cue.hpp"
#include "log.hpp"
#include "tasks.hpp"

// ---- framing and event parsing ----------------------------------------------------------------

namespace {

// Describes the first byte sequence that is not strict UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF included), or nothing when the text is valid.
std::optional<std::string> utf8_problem(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t min = 0;
    char32_t cp = 0;
    // The lead byte sets the length, the smallest code point that length may encode and its own
    // payload bits; each continuation byte adds six more bits.
    if ((lead & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
      // Continuation bytes and leads from 0xF8 up cannot start a sequence.
      return fmt::format("invalid UTF-8 byte 0x{:02X} at offset {}", lead, i);
    }
    if (i + len > s.size()) return fmt::format("incomplete UTF-8 sequence at offset {}", i);
    for (std::size_t k = 1; k < len; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return fmt::format("invalid UTF-8 sequence at offset {}", i);
      cp = (cp << 6) | (next & 0x3F);
    }
    // E0 80 80 builds 0 in a three-byte form whose minimum is 0x800, so it is overlong; ED A0 80
    // builds 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fmt::format("invalid UTF-8 sequence at offset {}", i);
    }
    i += len;
  }
  return std::nullopt;
}

// The "data:" lines of a block joined with LF, each without one leading space.
std::string collect_data(std::string_view block) {
  std::string data;
  std::size_t start = 0;
  // Runs once more than there are LFs, so a last line without LF is read too; min keeps end at the
  // block size when no LF is left.
  while (start <= block.size()) {
    const auto end = std::min(block.find('\n', start), block.size());
    auto line = block.substr(start, end - start);
    // A CR before the LF is dropped, so CRLF line ends read like LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(DATA_FIELD_PREFIX)) {
      line.remove_prefix(DATA_FIELD_PREFIX.size());
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!data.empty()) data.push_back('\n');
      data.append(line);
    }
    start = end + 1;
  }
  return data;
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // 1048576 prints as "1 MiB", 1000 as "1000 bytes".
  if (bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::optional<std::size_t> find_subsequence(std::string_view data, std::string_view pattern) {
  const auto at = data.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

Result<std::optional<Feed>> parse_sse_event(std::string_view block) {
  // Invalid UTF-8 rejects the whole block before its data is looked at.
  if (auto problem = utf8_problem(block)) {
    return std::unexpected(Error::with_cause(std::string(SSE_NOT_UTF8), std::move(*problem)));
  }
  const auto data = collect_data(block);
  // The blank test decides only whether there is an event; the JSON reader gets the data as sent.
  if (trim_unicode_space(data).empty()) return std::optional<Feed>{};

  boost::json::parser parser;
  boost::system::error_code ec;
  // The error text carries the byte offset the parser reached.
  const auto consumed = parser.write(data.data(), data.size(), ec);
  if (ec) {
    return std::unexpected(Error::with_cause(
        std::string(SSE_NOT_JSON), fmt::format("{} at offset {}", ec.message(), consumed)));
  }
  auto feed = parse_feed(parser.release());
  if (!feed) return std::unexpected(std::move(feed.error()));
  return std::optional<Feed>(std::move(*feed));
}

FramedChunk EventFramer::feed(std::string_view chunk) {
  FramedChunk out;
  pending_.append(chunk);
  // A separator may straddle the old end of the pending bytes, so the search backs up one byte.
  std::size_t search_from = searched_ > 0 ? searched_ - 1 : 0;
  std::size_t block_start = 0;
  const std::string_view pending(pending_);
  // hit is relative to the searched slice, so search_from is added back to get a position in
  // pending.
  while (auto hit = find_subsequence(pending.substr(search_from), EVENT_SEPARATOR)) {
    const auto block_end = search_from + *hit;
    auto event = parse_sse_event(pending.substr(block_start, block_end - block_start));
    // The first bad block ends the call: feeds found before it are still returned, and no pending
    // bytes are erased.
    if (!event) {
      out.error = std::move(event.error());
      return out;
    }
    if (*event) out.feeds.push_back(std::move(**event));
    block_start = block_end + EVENT_SEPARATOR.size();
    search_from = block_start;
  }
  // Complete events leave the front in one step, however many the chunk held.
  pending_.erase(0, block_start);
  // Everything left has been searched, so the next call looks only at new bytes plus the one
  // before them.
  searched_ = pending_.size();
  // Only the incomplete tail counts toward the cap; feeds found in this chunk are returned
  // alongside the error.
  if (pending_.size() > max_pending_) {
    out.error = Error::with_cause(
        std::string(STREAM_READ_ERROR),
        fmt::format("an event exceeded {} without a separator", describe_size(max_pending_)));
  }
  return out;
}

// ---- the HTTP client --------------------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Kept together so pump_stream continues with the same parser that read the head and the buffer
// that may already hold body bytes received with it.
struct OpenStream::Impl {
  Impl(const asio::any_io_executor& executor, std::string shown_url)
      : stream(executor), url(std::move(shown_url)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::string url;  // with its password hidden, for error texts
};

OpenStream::OpenStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenStream::OpenStream(OpenStream&&) noexcept = default;
OpenStream& OpenStream::operator=(OpenStream&&) noexcept = default;
OpenStream::~OpenStream() = default;

namespace {

std::string describe_duration(std::chrono::milliseconds d) {
  // 30000 ms prints as "30 s", 1500 ms as "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

enum class Waiting { ToSend, ToReceive };

std::string describe(const beast::error_code& ec, std::chrono::milliseconds timeout,
                     Waiting waiting) {
  // The stream's expiry reports itself as beast::error::timeout; only that case gets a text naming
  // the limit, phrased by whether we were sending or waiting for data.
  if (ec != beast::error::timeout) return ec.message();
  const auto limit = describe_duration(timeout);
  if (waiting == Waiting::ToSend) return fmt::format("timed out after {}", limit);
  return fmt::format("nothing received for {}", limit);
}

// "HTTP status 503 Service Unavailable from {url}"; a code without a standard reason goes alone.
std::string describe_status(unsigned status, std::string_view url) {
  const auto code = http::int_to_status(status);
  // A code Beast does not know has no reason text.
  if (code == http::status::unknown) return fmt::format("HTTP status {} from {}", status, url);
  return fmt::format("HTTP status {} {} from {}", status,
                     std::string_view(http::obsolete_reason(code)), url);
}

Error connect_failed(std::string cause) {
  return Error::with_cause(std::string(STREAM_CONNECT_FAILED), std::move(cause));
}

// Size of the body buffer handed to the parser for each read.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

}  // namespace

Result<ManagerClient> ManagerClient::create(std::string url, ClientOptions options) {
  // Nothing else about the client can be wrong before the first attempt: TLS is not supported,
  // and the URL is checked by every attempt so that a bad one shows in the snapshot.
  if (options.read_timeout <= std::chrono::milliseconds::zero()) {
    return std::unexpected(
        Error::with_cause(std::string(CLIENT_BUILD_FAILED), "the read time-out must be positive"));
  }
  return ManagerClient(std::move(url), options);
}

asio::awaitable<Result<OpenStream>> ManagerClient::open_stream() const {
  const auto shown = redact_url(url_);
  // Parsed on every attempt; every error text shows the URL with its password hidden.
  const auto url = parse_http_url(url_);
  if (!url) {
    co_return std::unexpected(
        connect_failed(fmt::format("invalid URL \"{}\": {}", shown, url.error())));
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto timeout = options_.read_timeout;

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url->host, url->port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    co_return std::unexpected(connect_failed(
        fmt::format("cannot resolve the host of {}: {}", shown, resolve_ec.message())));
  }

  auto impl = std::make_unique<OpenStream::Impl>(executor, shown);
  auto& stream = impl->stream;
  // Connect, write and head read each get a fresh timer of read_timeout.
  stream.expires_after(timeout);
  auto [connect_ec, endpoint] =
      co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return std::unexpected(connect_failed(fmt::format(
        "cannot connect to {}: {}", shown, describe(connect_ec, timeout, Waiting::ToSend))));
  }

  // A GET over HTTP/1.1 that asks for an event stream, with the Host header taken from the parsed
  // URL.
  http::request<http::empty_body> request{http::verb::get, url->target, 11};
  request.set(http::field::host, url->host_header);
  request.set(http::field::accept, "text/event-stream");
  // Only a URL with user information sends an Authorization header.
  if (url->basic_credentials) {
    request.set(http::field::authorization, basic_authorization(*url->basic_credentials));
  }
  stream.expires_after(timeout);
  auto [write_ec, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) {
    co_return std::unexpected(connect_failed(fmt::format(
        "cannot send the request to {}: {}", shown, describe(write_ec, timeout, Waiting::ToSend))));
  }

  // An event stream never ends by design; the pending-event cap bounds what it can make us hold.
  impl->parser.body_limit(boost::none);
  stream.expires_after(timeout);
  auto [head_ec, head_bytes] = co_await http::async_read_header(
      stream, impl->buffer, impl->parser, asio::as_tuple(asio::use_awaitable));
  if (head_ec) {
    co_return std::unexpected(connect_failed(fmt::format(
        "no response head from {}: {}", shown, describe(head_ec, timeout, Waiting::ToReceive))));
  }

  const auto status = impl->parser.get().result_int();
  // Only 4xx and 5xx fail here; any other status is taken as the start of the stream.
  if (status >= 400 && status <= 599) {
    co_return std::unexpected(
        Error::with_cause(std::string(STREAM_ERROR_STATUS), describe_status(status, shown)));
  }
  co_return OpenStream(std::move(impl));
}

asio::awaitable<Error> ManagerClient::pump_stream(OpenStream open,
                                                  std::function<void(Feed)> apply) const {
  // The open stream's parts are used in place; dropping open on return closes the connection.
  auto& s = *open.impl_;
  EventFramer framer(options_.max_pending);
  std::vector<char> chunk(READ_CHUNK_BYTES);
  for (;;) {
    auto& body = s.parser.get().body();
    // Points the parser's body at the chunk; each read lowers body.size by the bytes it wrote.
    body.data = chunk.data();
    body.size = chunk.size();
    // The stream's timer covers every operation started after it was set: re-arm per read.
    s.stream.expires_after(options_.read_timeout);
    auto [ec, ignored] = co_await http::async_read_some(s.stream, s.buffer, s.parser,
                                                        asio::as_tuple(asio::use_awaitable));
    // need_buffer only means the chunk filled up; its bytes are handled as usual.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      co_return Error::with_cause(
          std::string(STREAM_READ_ERROR),
          fmt::format("reading from {}: {}", s.url,
                      describe(ec, options_.read_timeout, Waiting::ToReceive)));
    }
    // With a 65536-byte chunk and 536 bytes of room left after the read, 65000 bytes arrived.
    const auto received = chunk.size() - body.size;
    if (received > 0) {
      auto framed = framer.feed(std::string_view(chunk.data(), received));
      // Feeds are applied even when the same chunk also ends in an error.
      for (auto& feed : framed.feeds) apply(std::move(feed));
      if (framed.error) co_return std::move(*framed.error);
    }
    // A finished body is also reported as an Error, since pump_stream returns only when reading
    // stops.
    if (s.parser.is_done()) co_return Error(std::string(STREAM_ENDED));
  }
}

// ---- the feed task ----------------------------------------------------------------------------

void apply_feed(Guarded<Snapshot>& snapshot, Feed feed) {
  // The cue is built before the write, so the snapshot lock covers only the assignments.
  auto rows = build_cue(visible_queue(std::move(feed.orders)));
  snapshot.write([&](Snapshot& s) {
    s.cue = std::move(rows);
    s.running = feed.plant_running;
    s.updated_at = now();
    s.connected = true;
    // A good feed clears any earlier connect failure.
    s.feed_error.reset();
  });
}

void record_connect_failure(Guarded<Snapshot>& snapshot, std::string rendered_error) {
  // Leaves the cue and running flag as they were, so the last good data stays visible beside the
  // error.
  snapshot.write([&](Snapshot& s) {
    s.connected = false;
    s.feed_error = std::move(rendered_error);
    s.updated_at = now();
  });
}

namespace {

using namespace asio::experimental::awaitable_operators;

// True when the stop signal fired (or had fired) before the delay ran out.
asio::awaitable<bool> stopped_within(std::chrono::milliseconds delay, const StopSignal& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // The || operator cancels whichever wait has not finished; index 1 is the stop signal's side.
  const auto first =
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
  co_return first.index() == 1;
}

asio::awaitable<void> follow_stream(std::string url, SharedSnapshot snapshot, StopSignal stop,
                                    StreamLoopOptions options) {
  auto client = ManagerClient::create(url, options.client);
  // A client that cannot be built ends the loop at once, with no retry.
  if (!client) {
    log_error("failed to build manager client: {}", client.error().message);
    co_return;
  }
  const auto shown = redact_url(url);
  for (;;) {
    auto opened = co_await client->open_stream();
    if (opened) {
      log_info("connected to manager stream {}", shown);
      const auto dropped = co_await client->pump_stream(
          std::move(*opened), [&](Feed feed) { apply_feed(*snapshot, std::move(feed)); });
      // A dropped connection is only logged; the snapshot keeps its state until the next feed or
      // failed connect.
      log_warn("manager stream dropped, reconnecting: {}", render(dropped));
    } else {
      auto text = render(opened.error());
      log_warn("manager stream connect failed: {}", text);
      record_connect_failure(*snapshot, std::move(text));
    }
    // The stop signal is checked only here, between attempts.
    if (co_await stopped_within(options.reconnect_delay, stop)) break;
  }
  log_info("stream loop stopped");
}

}  // namespace

asio::awaitable<void> run_stream_loop(std::string url, SharedSnapshot snapshot, StopSignal stop,
                                      StreamLoopOptions options) {
  // Beast's stream and its timer are not thread-safe: on a multi-threaded scheduler the whole
  // connection runs on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Awaits the spawned loop, so run_stream_loop ends only when follow_stream does.
  co_await asio::co_spawn(
      strand, follow_stream(std::move(url), std::move(snapshot), std::move(stop), options),
      asio::use_awaitable);
}

asio::awaitable<void> stream_loop(Config config, SharedSnapshot snapshot, StopSignal stop) {
  // Default loop options; only the manager URL comes from the configuration.
  co_await run_stream_loop(std::move(config.manager_url), std::move(snapshot), std::move(stop),
                           StreamLoopOptions{});
}
