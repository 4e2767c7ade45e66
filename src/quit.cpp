/*
 * Turns the two stop requests into the shared stop signal. quit_file_loop checks for the quit file
 * once per QUIT_POLL_INTERVAL and removes it on the blocking pool, so the executor never waits on
 * the filesystem. wait_signals waits for the first SIGINT. Each races its wait against
 * StopSignal::wait with `||`, so either ends as soon as the other one fires the signal.
 */
#include "quit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "blocking.hpp"
#include "log.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Function-local static: the two-thread pool is built on first use and lives until the program
// exits.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

bool take_quit_file_blocking(const std::filesystem::path& path) {
  const auto outcome = remove_file_only(path);
  if (outcome.removed) return true;
  if (outcome.missing) return false;
  log_error("cannot remove quit file {}: {}", path.string(), outcome.error);
  // A quit file that is present but cannot be removed (a directory, for one) still counts as a
  // stop request once the failure is logged.
  return true;
}

asio::awaitable<bool> take_quit_file(std::filesystem::path path) {
  // A named job, not a temporary: g++ 12 destroys temporaries built inside a co_await twice.
  std::function<bool()> job = [path] { return take_quit_file_blocking(path); };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<void> quit_file_loop(StopSignal stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::filesystem::path quit_file{std::string(QUIT_FILE)};
  while (true) {
    if (co_await take_quit_file(quit_file)) {
      log_info("quit file found, triggering shutdown");
      stop.fire();
      break;
    }
    timer.expires_after(QUIT_POLL_INTERVAL);
    auto waited = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
    // Index 1 means stop.wait won, so another watcher fired the signal. The timer's error code at
    // index 0 is not checked; either way the loop just polls again.
    if (waited.index() == 1) break;
  }
  log_info("quit file watcher stopped");
}

asio::awaitable<void> wait_signals(StopSignal stop) {
  boost::system::error_code ec;
  // Destroying the set at return gives SIGINT back its default action.
  asio::signal_set signals(co_await asio::this_coro::executor);
  signals.add(SIGINT, ec);
  if (ec) {
    co_await stop.wait();  // nothing to watch; the quit file still works
    co_return;
  }
  auto first = co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
  // Only index 0 with no error is a real SIGINT. Index 1, or an error on the signal wait, means
  // the stop came from elsewhere, so the signal is not fired a second time here.
  if (first.index() == 0 && !std::get<0>(std::get<0>(first))) {
    log_info("Ctrl-C received, triggering shutdown");
    stop.fire();
  }
}
