// The main sequence: settings, log, the shared snapshot and stop signal, the four tasks, the web
// mirror served until the stop, and the shutdown in a fixed order with a bounded wait for the
// panel task.
#include "app.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "blocking.hpp"
#include "config.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "quit.hpp"
#include "tasks.hpp"
#include "web.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds PANEL_STOP_GRACE{10};
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Starts a task whose end can be awaited: the channel closes when it ends, however it ends.
std::shared_ptr<DoneChannel> spawn_joinable(asio::any_io_executor ex, asio::awaitable<void> task) {
  auto done = std::make_shared<DoneChannel>(ex);
  asio::co_spawn(asio::make_strand(ex), std::move(task), [done](std::exception_ptr e) {
    if (e) report_panic(e);
    done->close();
  });
  return done;
}

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, std::uint16_t port) {
  // No socket option before binding: whether IPv4 clients get in too is the platform's default.
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  if (!ec) acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  return acceptor;
}

// `ex` is the scheduler's own executor; every task gets a strand of it, since asio's races
// (`||`) cancel their losers from completion handlers and need their coroutine serialised.
asio::awaitable<Result<void>> main_sequence(Config config, asio::any_io_executor ex) {
  const std::filesystem::path quit_file{std::string(QUIT_FILE)};
  if (co_await take_quit_file(quit_file)) {
    log_warn("stale quit file found, removed");
  }
  SharedSnapshot snapshot = make_snapshot();
  StopSignal stop(ex);

  asio::co_spawn(asio::make_strand(ex), stream_loop(config, snapshot, stop), report_task_end);
  auto panel_done = spawn_joinable(ex, panel_loop(config, snapshot, stop));
  asio::co_spawn(asio::make_strand(ex), wait_signals(stop), report_task_end);
  auto quit_watcher_done = spawn_joinable(ex, quit_file_loop(stop));

  Router routes = router(WebState{snapshot});
  const std::string addr = fmt::format("[::]:{}", config.port);
  auto acceptor = bind_listener(ex, config.port);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  log_info("web mirror listening on {}", addr);

  if (auto served = co_await serve(std::move(*acceptor), std::move(routes), stop); !served) {
    log_error("server error: {}", render(served.error()));
  }
  log_info("shutting down");

  asio::steady_timer grace(co_await asio::this_coro::executor, PANEL_STOP_GRACE);
  auto ended = co_await (panel_done->async_receive(use_tuple) || grace.async_wait(use_tuple));
  if (ended.index() == 1) {
    log_warn("panel loop did not finish within {}s, exiting anyway", PANEL_STOP_GRACE.count());
  }
  // The quit-file watcher ends within moments of the stop; waiting for it (within the same
  // grace) makes sure its closing line is never cut off by the end of the process.
  co_await (quit_watcher_done->async_receive(use_tuple) || grace.async_wait(use_tuple));
  co_return Result<void>{};
}

// Runs the main sequence on the scheduler and waits for it on this thread.
Result<void> run_on_scheduler(asio::io_context& ioc, unsigned threads, Config config) {
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  auto future =
      asio::co_spawn(asio::make_strand(ioc), main_sequence(std::move(config), ioc.get_executor()),
                     asio::use_future);
  auto finish = [&] {
    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
  };
  try {
    auto result = future.get();
    finish();
    return result;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace

int run_program(int argc, const char* const* argv) {
  ignore_broken_pipes();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<asio::io_context> ioc;
  try {
    ioc = std::make_unique<asio::io_context>(static_cast<int>(threads));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  const CliOutcome parsed = parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_code;
  auto loaded = load(*parsed.cli);
  if (!loaded) {
    std::fputs(top_level_report(loaded.error()).c_str(), stderr);
    return 1;
  }

  Result<void> outcome;
  {
    std::optional<LogGuard> log_guard = setup_logging(loaded->config.log_path);
    install_panic_hook();
    log_info("******************************");
    log_info("starting {} v{}", PROGRAM_NAME, PROGRAM_VERSION);
    if (loaded->path) {
      log_info("using config from {}", loaded->path->string());
    } else {
      log_info("no config file found, using CLI flags and defaults");
    }
    log_info("config: {}", debug_string(loaded->config));
    try {
      outcome = run_on_scheduler(*ioc, threads, loaded->config);
    } catch (...) {
      report_panic(std::current_exception());
      log_guard.reset();
      std::fflush(stderr);
      std::_Exit(101);
    }
    // Tasks still running are dropped with the scheduler; a sender run among them is killed.
    ioc.reset();
    blocking_pool().join();
  }  // the log file is flushed and closed here, before any error report
  if (!outcome) {
    std::fputs(top_level_report(outcome.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
