// Panel output: writing a page to the LED panel by running the sender once per line, and the
// panel task that rotates the pages and records the panel's health in the snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "cue.hpp"
#include "error.hpp"
#include "model.hpp"
#include "stop.hpp"

/// The wait after each push.
inline constexpr std::chrono::seconds PAGE_INTERVAL{5};
/// The limit for one sender run: its exit and the end of both of its output streams.
inline constexpr std::chrono::seconds SEND_TIMEOUT{15};

/// Line 1 of the page shown while the feed is down.
inline constexpr std::string_view NO_DATA_MESSAGE = FEED_DOWN_TEXT;

/// The panel task's waits. The program runs with the defaults; tests shorten them.
struct PanelTiming {
  std::chrono::milliseconds page_interval = PAGE_INTERVAL;
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;
};

/// "exit code: 3", or in lower-case hexadecimal ("exit code: 0xc0000005") when bit 31 is set.
std::string exit_status_text(std::uint32_t code);

/// `bytes` as UTF-8, every maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// Runs `sender` once per line, strictly in order, with the arguments `panel_host`, the line's
/// 1-based number and the line's text, each run bounded by `send_timeout`; stops at the first
/// line that fails. Abandoning the push terminates the run in progress. Run it in an implicit or
/// explicit strand: its races cancel operations from completion handlers.
boost::asio::awaitable<Result<void>> push_page(
    std::filesystem::path sender, std::string panel_host, std::vector<std::string> lines,
    std::chrono::milliseconds send_timeout = SEND_TIMEOUT);

/// The page list of one display cycle: "NO DATA" while the feed is down, the clock page while
/// the queue is empty, otherwise the queue's pages (paused while `running` is present and false).
std::vector<Page> build_pages(const Snapshot& snapshot);

/// The panel task with its waits given; `panel_loop` of tasks.hpp runs it with the defaults.
boost::asio::awaitable<void> panel_loop(Config config, SharedSnapshot snapshot, StopSignal stop,
                                        PanelTiming timing);
