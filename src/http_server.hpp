// A small HTTP/1.1 server for the web mirror: a routing table of GET handlers, the standard
// answers around it (HEAD, 404, 405) and a graceful stop that lets requests in progress finish.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"
#include "stop.hpp"

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

/// One path answered for GET (and HEAD, with the same status and headers but no body). A handler
/// that throws is a panic: the request gets no answer and its connection is dropped.
struct Route {
  std::string path;
  std::function<HttpResponse(const HttpRequest&)> get;
};
using Router = std::vector<Route>;

/// The answer of the routing table to one request: the route's handler for GET and HEAD on its
/// path (query string ignored), 405 with "allow: GET,HEAD" for any other method there, 404 with an
/// empty body for any other path.
HttpResponse dispatch(const Router& router, const HttpRequest& request);

struct ServerLimits {
  std::size_t max_head_bytes = 16 * 1024;
  /// A client that has not sent a complete request head by then is dropped.
  std::chrono::seconds head_timeout{30};
};

/// Serves `router` on `acceptor` until `stop` fires; then stops accepting, closes idle
/// connections, lets requests in progress finish and returns once every connection has closed.
boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor acceptor, Router router,
                                           StopSignal stop, ServerLimits limits = {});
