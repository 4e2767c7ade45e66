// Panel output. A push is a sequence of sender runs, each raced against its own time-out; the
// panel task races every push and every pause against the stop signal, so that a stop abandons
// what is in flight (which kills a running sender) and goes straight to the closing page.
#include "panel.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "clock.hpp"
#include "log.hpp"
#include "process.hpp"
#include "tasks.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

/// The length of the well-formed character at the start of `s`, or, when it is ill-formed, the
/// length of its maximal ill-formed prefix as a negative number (at least one byte).
int next_character(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (in_range(b0, 0xC2, 0xDF)) {
    length = 2;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (!in_range(b, i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF)) return -i;
  }
  return length;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = next_character(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

namespace {

Error timed_out(std::size_t n, std::chrono::milliseconds timeout) {
  return Error(fmt::format("glowsend line {0} (var {0}) timed out after {1}s", n,
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

Error sender_failed(std::size_t n, const ProcessExit& exit) {
  return Error(fmt::format("glowsend line {0} (var {0}) failed: {1}: {2}", n,
                           exit_status_text(exit.code),
                           trim_unicode_space(decode_utf8_lossy(exit.error_output))));
}

/// One sender run for line `n`, raced against its time-out (losing the race kills the sender).
asio::awaitable<Result<void>> send_line(const std::filesystem::path& sender,
                                        const std::string& panel_host, std::size_t n,
                                        const std::string& text,
                                        std::chrono::milliseconds timeout) {
  std::vector<std::string> args;  // (a braced list inside co_await trips g++ 12)
  args.push_back(panel_host);
  args.push_back(std::to_string(n));
  args.push_back(text);
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto outcome =
      co_await (run_process(sender, std::move(args)) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(timed_out(n, timeout));
  const auto& run = std::get<0>(outcome);
  if (!run)
    co_return std::unexpected(Error::wrap("failed to spawn " + sender.string(), run.error()));
  if (run->code != 0) co_return std::unexpected(sender_failed(n, *run));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> push_page(std::filesystem::path sender, std::string panel_host,
                                        std::vector<std::string> lines,
                                        std::chrono::milliseconds send_timeout) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto sent = co_await send_line(sender, panel_host, i + 1, lines[i], send_timeout);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

std::vector<Page> build_pages(const Snapshot& snapshot) {
  if (!snapshot.connected) return {message_page(NO_DATA_MESSAGE)};
  if (snapshot.cue.empty()) return {clock_page(now())};
  const bool paused = snapshot.running.has_value() && !*snapshot.running;
  return paginate(snapshot.cue, paused);
}

namespace {

std::vector<std::string> lines_of(const Page& page) {
  return {page.begin(), page.end()};
}

/// Logs a failure first, then stores the outcome; the lock is held for the two assignments only.
void record_push(Guarded<Snapshot>& snapshot, const Result<void>& pushed) {
  std::optional<std::string> error;
  if (!pushed) {
    error = render(pushed.error());
    log_warn("panel push failed: {}", *error);
  }
  snapshot.write([&](Snapshot& s) {
    s.panel_ok = !error.has_value();
    s.panel_error = std::move(error);
  });
}

/// The closing page: four empty lines, not raced against anything.
asio::awaitable<void> clear_panel(const std::filesystem::path& sender, const Config& config,
                                  const PanelTiming& timing) {
  auto pushed = co_await push_page(sender, config.panel_host, lines_of(message_page("")),
                                   timing.send_timeout);
  if (pushed) {
    log_info("outro page pushed");
  } else {
    log_warn("outro page push failed: {}", render(pushed.error()));
  }
}

asio::awaitable<void> show_pages_until_stopped(Config config, SharedSnapshot snapshot,
                                               StopSignal stop, PanelTiming timing) {
  std::size_t index = 0;
  const auto sender = resolve_glowsend(config.glowsend);
  log_info("using panel sender {}", sender.string());
  const auto executor = co_await asio::this_coro::executor;

  for (;;) {
    auto pages = snapshot->read(build_pages);
    if (index >= pages.size()) index = 0;
    auto pushed = co_await (
        push_page(sender, config.panel_host, lines_of(pages.at(index)), timing.send_timeout) ||
        stop.wait());
    if (pushed.index() == 1) break;
    record_push(*snapshot, std::get<0>(pushed));
    index = (index + 1) % std::max<std::size_t>(pages.size(), 1);
    pages.clear();

    asio::steady_timer pause(executor, timing.page_interval);
    auto waited = co_await (pause.async_wait(asio::use_awaitable) || stop.wait());
    if (waited.index() == 1) break;
  }

  co_await clear_panel(sender, config, timing);
  log_info("panel loop stopped");
}

}  // namespace

asio::awaitable<void> panel_loop(Config config, SharedSnapshot snapshot, StopSignal stop,
                                 PanelTiming timing) {
  // Each race cancels its loser from a completion handler, which asio supports only when all of
  // them run in one strand; the scheduler has several threads.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand,
      show_pages_until_stopped(std::move(config), std::move(snapshot), std::move(stop), timing),
      asio::use_awaitable);
}

asio::awaitable<void> panel_loop(Config config, SharedSnapshot snapshot, StopSignal stop) {
  return panel_loop(std::move(config), std::move(snapshot), std::move(stop), PanelTiming{});
}
