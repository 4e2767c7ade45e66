#include "http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <future>
#include <thread>

#include "panic.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

HttpResponse hello(const HttpRequest& req) {
  HttpResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.body() = "hello";
  return res;
}

HttpRequest request(http::verb verb, std::string target) {
  HttpRequest req{verb, target, 11};
  return req;
}

/// A server on a loopback port, run by its own io_context thread.
class RunningServer {
 public:
  explicit RunningServer(Router router) : stop_(ioc_.get_executor()) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    done_ = asio::co_spawn(ioc_, serve(std::move(acceptor), std::move(router), stop_),
                           asio::use_future);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RunningServer() {
    stop_.fire();
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  void stop() { stop_.fire(); }
  /// True when serve() returned within `timeout`.
  bool finished_within(std::chrono::milliseconds timeout) {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  asio::io_context ioc_;
  StopSignal stop_;
  unsigned short port_ = 0;
  std::future<Result<void>> done_;
  std::thread thread_;
};

}  // namespace

TEST(Dispatch, RoutesGetAndHeadAndAnswersTheRestStandardly) {
  const Router router{{"/", hello}};
  auto get = dispatch(router, request(http::verb::get, "/?x=1"));
  EXPECT_EQ(get.result(), http::status::ok);
  EXPECT_EQ(get.body(), "hello");

  auto head = dispatch(router, request(http::verb::head, "/"));
  EXPECT_EQ(head.result(), http::status::ok);

  auto post = dispatch(router, request(http::verb::post, "/"));
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(post[http::field::allow], "GET,HEAD");
  EXPECT_TRUE(post.body().empty());

  auto other = dispatch(router, request(http::verb::get, "/other"));
  EXPECT_EQ(other.result(), http::status::not_found);
  EXPECT_TRUE(other.body().empty());
  EXPECT_EQ(dispatch(Router{}, request(http::verb::get, "/")).result(), http::status::not_found);
}

TEST(Serve, HeadKeepsTheHeadersOfGetWithoutTheBody) {
  RunningServer server({{"/", hello}});
  const auto answer =
      http_exchange(server.port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");  // nothing after the head
}

TEST(Serve, APanickingHandlerDropsOnlyThatConnection) {
  RunningServer server(
      {{"/", [](const HttpRequest&) -> HttpResponse { throw Panic{}; }}, {"/ok", hello}});
  TestConnection bad(server.port());
  bad.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.read_to_end(), "");
  EXPECT_TRUE(bad.closed_by_peer());
  EXPECT_NE(http_exchange(server.port(), "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("hello"),
            std::string::npos);
}

TEST(Serve, StopClosesIdleConnectionsAndFinishesARequestInProgress) {
  RunningServer server({{"/", hello}});
  TestConnection idle(server.port());
  TestConnection busy(server.port());
  busy.send("GET / HTTP/1.1\r\nHo");  // half a request head
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  server.stop();
  // The half-sent request keeps the server draining until it is answered.
  EXPECT_FALSE(server.finished_within(std::chrono::milliseconds(300)));
  busy.send("st: x\r\n\r\n");  // keep-alive asked, closed anyway
  const auto answer = busy.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("hello"), std::string::npos);
  EXPECT_TRUE(server.finished_within(std::chrono::seconds(10)));

  idle.read_to_end();
  EXPECT_TRUE(idle.closed_by_peer());  // the idle connection was closed by the stop
}
