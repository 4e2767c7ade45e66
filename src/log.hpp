// The program's one log. Every event passes one level filter and becomes one text line on
// standard error (with ANSI colours) and, when a log file is in use, in that file through a
// lossy background writer, so that no task ever waits for the disk.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "error.hpp"

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view LOG_TARGET = "pourline";
/// Replaces the whole filter, e.g. "pourline=debug" or "warn".
inline constexpr const char* LOG_ENV = "POURLINE_LOG";
inline constexpr std::size_t LOG_QUEUE_CAPACITY = 128'000;

// ---- emitting ---------------------------------------------------------------------------------

/// True when an event of this level and target would be written anywhere.
bool log_enabled(Level level, std::string_view target = LOG_TARGET);
/// Writes one event to every output (and to active captures); no filtering here.
void log_event(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(Level level, fmt::format_string<Args...> fmt_text, Args&&... args) {
  if (log_enabled(level)) {
    log_event(level, LOG_TARGET, fmt::format(fmt_text, std::forward<Args>(args)...));
  }
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... a) {
  log_at(Level::Error, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... a) {
  log_at(Level::Warn, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... a) {
  log_at(Level::Info, f, std::forward<Args>(a)...);
}
template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... a) {
  log_at(Level::Debug, f, std::forward<Args>(a)...);
}

// ---- filter -----------------------------------------------------------------------------------

struct Directive {
  std::string target;          // empty: every target (a bare level)
  std::optional<Level> level;  // nothing: "off"
  friend bool operator==(const Directive&, const Directive&) = default;
};

/// "target=level" and bare "level" items separated by commas; nothing when any item is invalid.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);
/// "pourline=info".
std::vector<Directive> default_directives();
/// The directive with the longest target that is a prefix of `target` decides.
bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target);

// ---- line layout ------------------------------------------------------------------------------

/// "2026-12-16 20:50:55.123456", or "<unknown time>".
std::string format_timestamp(const std::optional<LocalDateTime>& t);
/// One complete line, LF-terminated; with `ansi` the terminal's colour codes are added.
std::string format_log_line(bool ansi, const std::optional<LocalDateTime>& t, Level level,
                            std::string_view target, std::string_view message);

// ---- lossy file writer ------------------------------------------------------------------------

/// One thread that writes queued lines to a sink in order. When the queue is full a new line is
/// dropped at once and counted; callers never wait.
class FileWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Flush = std::function<void()>;

  FileWriter(Sink sink, Flush flush, std::size_t capacity = LOG_QUEUE_CAPACITY);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void enqueue(std::string line);
  std::size_t dropped() const;
  /// Queues the stop request (waiting at most 100 ms for room) and waits at most 1 s for the
  /// thread to write what was queued before it. Safe to call twice.
  void shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Owner of the background file writer; releasing it stops the writer after it has written what
/// was queued.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();

 private:
  std::shared_ptr<FileWriter> writer_;
};

/// Installs the process-wide log, once per process: the filter (from POURLINE_LOG or the
/// default), the terminal output and, with `path`, the file output. Fails only when the file
/// cannot be opened; nothing is installed then.
Result<std::optional<LogGuard>> log_init(const std::optional<std::filesystem::path>& path);

/// The log set-up at start: chooses the file from the `log_path` setting, falls back to the
/// terminal alone when the file cannot be opened, and never fails.
std::optional<LogGuard> setup_logging(std::string_view log_path);

// ---- panic report -----------------------------------------------------------------------------

/// Makes fatal failures go to the panic report from now on.
void install_panic_hook();
/// "panic at {file}:{line}: {payload}\n{backtrace}".
std::string panic_report_message(std::exception_ptr failure);
/// Emits the panic report of `failure` as one ERROR event.
void report_panic(std::exception_ptr failure);

// ---- capture for tests ------------------------------------------------------------------------

struct CapturedEvent {
  Level level;
  std::string message;
};

/// Records every event emitted while it lives (whether or not the log is installed), after the
/// filter of the installed log, or everything from INFO up when none is installed.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<std::string> messages() const;
  /// Waits until an event's message contains `needle`; false after `timeout`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;
  /// How many events contain `needle`.
  std::size_t count(std::string_view needle) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
