// The pool for blocking calls (file-system work), so that no worker thread of the scheduler
// ever blocks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

boost::asio::thread_pool& blocking_pool();

/// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
/// Pass a named std::function (moved): g++ 12 destroys a temporary argument of a coroutine call
/// inside a co_await expression twice.
template <class R>
boost::asio::awaitable<R> run_blocking(std::function<R()> f) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(blocking_pool().get_executor(), asio::use_awaitable));
  R result = f();
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return result;
}
