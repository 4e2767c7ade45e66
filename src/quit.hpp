// The two ways the program is asked to stop, a file named "quit" in the working directory and
// Ctrl-C, and the two watcher tasks that turn either into the stop signal. They are the only code
// that fires it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "stop.hpp"

inline constexpr std::string_view QUIT_FILE = "quit";
inline constexpr std::chrono::seconds QUIT_POLL_INTERVAL{1};

/// Removes the file at `path`; true when a quit file was there (removed, or present but not
/// removable, which is logged). A directory is never removed: it counts as a quit file that
/// cannot be removed. Blocks: call it through the blocking pool.
bool take_quit_file_blocking(const std::filesystem::path& path);
/// `take_quit_file_blocking` on the blocking pool.
boost::asio::awaitable<bool> take_quit_file(std::filesystem::path path);

/// Fires `stop` when the quit file appears; returns once the signal has fired.
boost::asio::awaitable<void> quit_file_loop(StopSignal stop);
/// Fires `stop` on Ctrl-C; returns once the signal has fired. A later Ctrl-C gets the default
/// action again.
boost::asio::awaitable<void> wait_signals(StopSignal stop);

/// A closed standard error (a terminal pipe that went away) must cost log lines, not the
/// process: writes then fail instead of ending it. Nothing to do where no such signal exists.
void ignore_broken_pipes();

/// Removes a file (never a directory). Empty on success, else the system's error text; `missing`
/// tells a file that was not there.
struct RemoveOutcome {
  bool removed = false;
  bool missing = false;
  std::string error;
};
RemoveOutcome remove_file_only(const std::filesystem::path& path);
