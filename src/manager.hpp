// The manager's event stream: the HTTP client that opens it, the framing that cuts its body into
// event blocks, the parsing of one block into a `Feed`, and the feed task that keeps the snapshot
// following the stream and reconnects whenever it fails.
//
// The framing is a plain class fed with byte chunks so that it can be tested without a network;
// the client only moves bytes between the socket and the framer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "feed.hpp"
#include "http_url.hpp"
#include "model.hpp"
#include "stop.hpp"

inline constexpr std::chrono::milliseconds RECONNECT_DELAY{std::chrono::seconds(2)};
inline constexpr std::chrono::milliseconds STREAM_READ_TIMEOUT{std::chrono::seconds(300)};
/// Bytes of one incomplete event that a connection may hold before it is dropped.
inline constexpr std::size_t MAX_PENDING_EVENT_BYTES = std::size_t{16} << 20;

inline constexpr std::string_view EVENT_SEPARATOR = "\n\n";
inline constexpr std::string_view DATA_FIELD_PREFIX = "data:";

inline constexpr std::string_view STREAM_CONNECT_FAILED = "stream connect failed";
inline constexpr std::string_view STREAM_ERROR_STATUS = "stream returned error status";
inline constexpr std::string_view STREAM_READ_ERROR = "stream read error";
inline constexpr std::string_view STREAM_ENDED = "stream ended";
inline constexpr std::string_view SSE_NOT_UTF8 = "SSE event is not valid UTF-8";
inline constexpr std::string_view SSE_NOT_JSON = "SSE data is not valid JSON";
inline constexpr std::string_view CLIENT_BUILD_FAILED =
    "cannot build the HTTP client for the manager stream";

// ---- framing and event parsing ----------------------------------------------------------------

/// Index of the first occurrence of `pattern` in `data`; an empty pattern is found at 0.
std::optional<std::size_t> find_subsequence(std::string_view data, std::string_view pattern);

/// One event block (without its separator): its `Feed`, nothing when it carries no data, or the
/// reason the connection must end.
Result<std::optional<Feed>> parse_sse_event(std::string_view block);

/// The feeds that one chunk completed, in stream order, and the error that ends the connection
/// (events behind a failing one are not parsed).
struct FramedChunk {
  std::vector<Feed> feeds;
  std::optional<Error> error;
};

/// Cuts a byte stream into LF LF separated event blocks and parses each.
///
/// The separator search resumes where the previous search of the same pending bytes stopped, so
/// an event that arrives in many small chunks costs linear time.
class EventFramer {
 public:
  explicit EventFramer(std::size_t max_pending = MAX_PENDING_EVENT_BYTES)
      : max_pending_(max_pending) {}

  FramedChunk feed(std::string_view chunk);
  std::size_t pending_size() const { return pending_.size(); }

 private:
  std::string pending_;
  // Bytes at the front of `pending_` already searched without finding a separator.
  std::size_t searched_ = 0;
  std::size_t max_pending_;
};

// ---- the HTTP client --------------------------------------------------------------------------

struct ClientOptions {
  std::chrono::milliseconds read_timeout = STREAM_READ_TIMEOUT;
  std::size_t max_pending = MAX_PENDING_EVENT_BYTES;
};

/// One open response: its head has arrived, its body is still to be read.
class OpenStream {
 public:
  OpenStream(OpenStream&&) noexcept;
  OpenStream& operator=(OpenStream&&) noexcept;
  ~OpenStream();

  struct Impl;
  explicit OpenStream(std::unique_ptr<Impl> impl);

 private:
  friend class ManagerClient;
  std::unique_ptr<Impl> impl_;
};

/// The manager's event-stream client: one per feed task, reused for every connection attempt.
class ManagerClient {
 public:
  /// Never fails for a bad URL: that fails each connection attempt instead, so that the feed
  /// task keeps retrying and showing why.
  static Result<ManagerClient> create(std::string url, ClientOptions options = {});

  /// Sends the request and waits for the response head.
  boost::asio::awaitable<Result<OpenStream>> open_stream() const;

  /// Reads the body to its end, handing every `Feed` to `apply` in stream order; returns only
  /// when the connection is over, with the reason.
  boost::asio::awaitable<Error> pump_stream(OpenStream stream,
                                            std::function<void(Feed)> apply) const;

  const std::string& url() const { return url_; }

 private:
  ManagerClient(std::string url, ClientOptions options) : url_(std::move(url)), options_(options) {}
  std::string url_;
  ClientOptions options_;
};

// ---- the feed task ----------------------------------------------------------------------------

struct StreamLoopOptions {
  ClientOptions client;
  std::chrono::milliseconds reconnect_delay = RECONNECT_DELAY;
};

/// Publishes one feed's display rows in the snapshot and marks the feed healthy.
void apply_feed(Guarded<Snapshot>& snapshot, Feed feed);
/// Records a failed connection attempt (its rendered error) in the snapshot; the queue stays as
/// it was.
void record_connect_failure(Guarded<Snapshot>& snapshot, std::string rendered_error);

/// `stream_loop` with its timings chosen by the caller.
boost::asio::awaitable<void> run_stream_loop(std::string url, SharedSnapshot snapshot,
                                             StopSignal stop, StreamLoopOptions options);
