// Each connection is one coroutine. It waits for the first byte of a request raced against the
// stop signal, so an idle keep-alive connection closes at once when the program stops, while a
// request that has begun is read, answered and then the connection closed. The accept loop keeps
// a count of live connections through a shared token and, after the stop, waits for the last one.
#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <variant>

#include "log.hpp"
#include "tasks.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
constexpr std::string_view ALLOWED_METHODS = "GET,HEAD";

HttpResponse empty_response(http::status status, const HttpRequest& request) {
  HttpResponse res{status, request.version()};
  res.keep_alive(request.keep_alive());
  res.prepare_payload();
  return res;
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// Sends `res`, without its body for a HEAD request (the headers still describe the body).
asio::awaitable<beast::error_code> send(beast::tcp_stream& stream, HttpResponse res, bool head,
                                        std::chrono::seconds timeout) {
  res.prepare_payload();
  stream.expires_after(timeout);
  if (head) {
    http::response<http::empty_body> bare{res.base()};
    auto [ec, n] = co_await http::async_write(stream, bare, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return ec;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router,
                              StopSignal stop, ServerLimits limits,
                              [[maybe_unused]] std::shared_ptr<void> live_token) {
  // `live_token` only has to live as long as this connection: the server drains on it.
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    stream.expires_after(limits.head_timeout);
    if (buffer.size() == 0) {
      // Idle between requests: the stop closes the connection right here.
      auto first =
          co_await (stream.async_read_some(buffer.prepare(4096), use_tuple) || stop.wait());
      if (first.index() == 1) break;
      auto [ec, n] = std::get<0>(first);
      if (ec) break;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(MAX_BODY_BYTES);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) break;
    const HttpRequest& request = parser.get();
    const bool head = request.method() == http::verb::head;
    HttpResponse response;
    try {
      response = dispatch(*router, request);
    } catch (...) {
      report_panic(std::current_exception());
      break;  // no answer for this request; the connection is dropped
    }
    const bool keep_alive = request.keep_alive() && !stop.fired();
    response.keep_alive(keep_alive);
    if (auto wec = co_await send(stream, std::move(response), head, limits.head_timeout); wec)
      break;
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

}  // namespace

HttpResponse dispatch(const Router& router, const HttpRequest& request) {
  const auto path = path_of(request.target());
  for (const auto& route : router) {
    if (route.path != path) continue;
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      auto res = empty_response(http::status::method_not_allowed, request);
      res.set(http::field::allow, ALLOWED_METHODS);
      return res;
    }
    auto res = route.get(request);
    res.version(request.version());
    return res;
  }
  return empty_response(http::status::not_found, request);
}

asio::awaitable<Result<void>> serve(tcp::acceptor acceptor, Router router, StopSignal stop,
                                    ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto shared_router = std::make_shared<const Router>(std::move(router));
  // Closed when the last connection lets go of its token.
  auto drained =
      std::make_shared<asio::experimental::concurrent_channel<void(beast::error_code)>>(executor);
  auto live_token = std::shared_ptr<void>(nullptr, [drained](void*) { drained->close(); });

  while (true) {
    auto next = co_await (acceptor.async_accept(use_tuple) || stop.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      // A failed accept (e.g. out of descriptors) must not turn into a busy loop.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await (pause.async_wait(use_tuple) || stop.wait());
      continue;
    }
    // A strand per connection: its races cancel their losers from completion handlers.
    asio::co_spawn(asio::make_strand(acceptor.get_executor()),
                   session(std::move(socket), shared_router, stop, limits, live_token),
                   report_task_end);
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  live_token.reset();
  co_await drained->async_receive(use_tuple);
  co_return Result<void>{};
}
