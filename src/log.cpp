/*
 * Holds the process-wide log as one heap Logger published through an atomic pointer, so emitting
 * threads read the filter and the file writer without a lock once log_init has installed it. Each
 * event is checked against the directive filter. It is written whole to standard error with
 * colours and, when a file is in use, queued uncoloured to a FileWriter whose single thread writes
 * and flushes it. Test captures register weak handles in a mutex-guarded list and are reached only
 * while their counter is above zero. Panic reports reuse the same path once install_panic_hook has
 * run, and go straight to standard error before that.
 */
#include "log.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "panic.hpp"

namespace {

// ---- the installed log ------------------------------------------------------------------------

struct Logger {
  // Checked by filter_allows on every event; set once by log_init and never changed after the
  // Logger is published.
  std::vector<Directive> directives;
  std::shared_ptr<FileWriter> file;  // null when no file is in use
};

// Null until log_init stores the one Logger; read without a lock, which works because a stored
// Logger is never freed or replaced.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

// Captures are few and only live in tests; a mutex keeps them simple.
std::mutex g_capture_mutex;
// Weak handles, so a capture that is gone is skipped by log_event and swept out by the next
// capture destructor.
std::vector<std::weak_ptr<LogCapture::Impl>> g_captures;
// Lets log_enabled and log_event skip the capture mutex entirely when no capture is alive.
std::atomic<int> g_capture_count{0};

// Decides in report_panic between a log event and a plain write to standard error.
std::atomic<bool> g_panic_hook{false};

// Every text is five characters wide, shorter names padded with a leading space, so messages line
// up in the terminal and the file.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// Two layers of optional: the outer one is empty for a word that is not a level, the inner one is
// empty for "off". Matching ignores case, so "WARN" gives Level::Warn.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  if (lower == "off") return std::optional<Level>{};
  return std::nullopt;
}

// Returns an empty view for text that is empty or holds only spaces, tabs, CR and LF.
std::string_view trim_ascii(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void write_terminal(const std::string& line) {
  // One call per line, so lines of different threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Captures follow the installed filter when there is one and otherwise let Error, Warn and Info
// through, since a smaller Level value is more severe.
bool captures_allow(Level level, std::string_view target) {
  const Logger* logger = g_logger.load();
  if (logger) return filter_allows(logger->directives, level, target);
  return level <= Level::Info;
}

}  // namespace

// One capture's recorded events; log_event appends under its mutex and wakes wait_for through the
// condition variable.
struct LogCapture::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<CapturedEvent> events;
};

// ---- emitting ---------------------------------------------------------------------------------

bool log_enabled(Level level, std::string_view target) {
  // The event is wanted if either the installed filter or a live capture would take it.
  if (const Logger* logger = g_logger.load();
      logger && filter_allows(logger->directives, level, target)) {
    return true;
  }
  return g_capture_count.load() > 0 && captures_allow(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message) {
  if (const Logger* logger = g_logger.load();
      logger && filter_allows(logger->directives, level, target)) {
    // The terminal gets the coloured layout and the file the plain one; each output receives one
    // whole formatted line.
    write_terminal(format_log_line(true, local_now(), level, target, message));
    if (logger->file)
      logger->file->enqueue(format_log_line(false, local_now(), level, target, message));
  }
  // Captures see events even when no log is installed. The global capture mutex is taken before
  // each capture's own, and capture readers take only their own, so the two locks are never taken
  // in reverse order.
  if (g_capture_count.load() > 0 && captures_allow(level, target)) {
    std::lock_guard lock(g_capture_mutex);
    for (const auto& weak : g_captures) {
      if (auto capture = weak.lock()) {
        std::lock_guard inner(capture->mutex);
        capture->events.push_back({level, std::string(message)});
        capture->changed.notify_all();
      }
    }
  }
}

// ---- filter -----------------------------------------------------------------------------------

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  // Splits on commas and trims each item; one bad item rejects the whole text. For "warn,
  // pourline=debug," the result is a bare Warn for every target and Debug for "pourline", and the
  // empty item after the last comma is skipped.
  std::vector<Directive> out;
  if (trim_ascii(text).empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto item =
        trim_ascii(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // Moving past the end stops the loop after the last item; a trailing comma first leaves one
    // empty item to skip.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;  // "a=info," is forgiven
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      out.push_back({"", *level});
      continue;
    }
    const auto target = trim_ascii(item.substr(0, eq));
    auto level = parse_level(trim_ascii(item.substr(eq + 1)));
    // A target must be non-empty and free of whitespace, '=', brackets and braces, and the level
    // word must parse.
    if (target.empty() || !level || target.find_first_of(" \t=[]{}") != std::string_view::npos) {
      return std::nullopt;
    }
    out.push_back({std::string(target), *level});
  }
  // Text made only of commas yields no directives and counts as invalid.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<Directive> default_directives() {
  return {{std::string(LOG_TARGET), Level::Info}};
}

// A directive applies when its target is a prefix of the event's target; the longest wins and, at
// equal length, the later one. With "warn" and "pourline=debug", a Debug event for "pourline"
// passes, while one for another target meets the bare Warn and is dropped. No match, or a matching
// "off", means no output.
bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best && best->level && level <= *best->level;
}

// ---- line layout ------------------------------------------------------------------------------

std::string format_timestamp(const std::optional<LocalDateTime>& t) {
  // Printed instead of a time when the local clock gave none.
  if (!t) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", t->year, t->month, t->day,
                     t->hour, t->minute, t->second, t->microsecond);
}

std::string format_log_line(bool ansi, const std::optional<LocalDateTime>& t, Level level,
                            std::string_view target, std::string_view message) {
  if (!ansi) {
    return fmt::format("{} {} {}: {}\n", format_timestamp(t), level_text(level), target, message);
  }
  // Dims the timestamp, target and colon, colours only the level word, and resets after each part
  // so the message keeps the terminal's own colour.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n",
                     format_timestamp(t), level_colour(level), level_text(level), target, message);
}

// ---- lossy file writer ------------------------------------------------------------------------

struct FileWriter::State {
  Sink sink;
  Flush flush;
  std::size_t capacity;
  std::mutex mutex;
  std::condition_variable has_work;  // writer waits for lines
  std::condition_variable has_room;  // shutdown waits for room
  std::condition_variable finished;  // shutdown waits for the writer
  // A line, or the stop request (monostate).
  std::deque<std::variant<std::monostate, std::string>> queue;
  std::atomic<std::size_t> dropped{0};
  bool done = false;
  bool shut = false;
  bool abandoned = false;  // the owner is gone: finish what is queued, then end
  std::thread thread;

  // The writer thread's loop waits for lines and writes them one at a time with the mutex
  // released, so enqueue never waits on the sink. It flushes whenever the queue runs empty. The
  // stop request makes it flush and end after every line queued before it; when abandoned, it
  // drains what is left and returns.
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      has_work.wait(lock, [&] { return !queue.empty() || abandoned; });
      // Reached only when abandoned with nothing left to write.
      if (queue.empty()) return;
      while (!queue.empty()) {
        auto item = std::move(queue.front());
        queue.pop_front();
        // Each removal frees room that shutdown may be waiting for in order to queue the stop.
        has_room.notify_all();
        if (std::holds_alternative<std::monostate>(item)) {
          lock.unlock();
          flush();
          lock.lock();
          done = true;
          finished.notify_all();
          return;
        }
        lock.unlock();
        sink(std::get<std::string>(item));
        lock.lock();
      }
      lock.unlock();
      flush();
      lock.lock();
    }
  }
};

FileWriter::FileWriter(Sink sink, Flush flush, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->flush = std::move(flush);
  state_->capacity = capacity;
  // The thread keeps the state alive, so a writer that never answers the stop can be left behind.
  state_->thread = std::thread([s = state_] { s->run(); });
}

// shutdown joins the thread only when the writer confirmed the stop in time; a thread still
// joinable here did not, so it is detached and told to finish on its own.
FileWriter::~FileWriter() {
  shutdown();
  if (state_->thread.joinable()) {
    // The writer did not confirm in time: let it end on its own once it is free again.
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->has_work.notify_one();
    state_->thread.detach();
  }
}

void FileWriter::enqueue(std::string line) {
  std::lock_guard lock(state_->mutex);
  // A full queue, a stop already requested or a writer that has ended each drop the line and count
  // it, so callers never block on the disk.
  if (state_->done || state_->shut || state_->queue.size() >= state_->capacity) {
    state_->dropped.fetch_add(1);
    return;
  }
  state_->queue.emplace_back(std::move(line));
  state_->has_work.notify_one();
}

std::size_t FileWriter::dropped() const {
  return state_->dropped.load();
}

void FileWriter::shutdown() {
  std::unique_lock lock(state_->mutex);
  // A second call returns at once, as does one made after the writer has ended.
  if (state_->shut) return;
  state_->shut = true;
  if (state_->done) return;
  // The stop must fit in the queue like a line; if no room appears within 100 ms a message goes to
  // standard output and no stop is queued.
  if (!state_->has_room.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return state_->queue.size() < state_->capacity; })) {
    std::fputs("Failed to send shutdown signal to logging worker. Error: Shutdown\n", stdout);
    std::fflush(stdout);
    return;
  }
  state_->queue.emplace_back(std::monostate{});
  state_->has_work.notify_one();
  // Joins only once the writer has confirmed the stop, so a stuck sink costs at most one second of
  // waiting here.
  if (state_->finished.wait_for(lock, std::chrono::seconds(1), [&] { return state_->done; })) {
    lock.unlock();
    state_->thread.join();
  }
}

// A moved-from guard holds no writer and does nothing.
LogGuard::~LogGuard() {
  if (writer_) writer_->shutdown();
}

// ---- set-up -----------------------------------------------------------------------------------

Result<std::optional<LogGuard>> log_init(const std::optional<std::filesystem::path>& path) {
  // Serialises installs; a second call whose file opens, or that has no file, reaches the panic
  // below.
  std::lock_guard lock(g_install_mutex);
  auto* logger = new Logger;  // lives until the process ends, like the log itself
  logger->directives = default_directives();
  if (const char* env = std::getenv(LOG_ENV)) {
    if (auto parsed = parse_directives(env)) logger->directives = std::move(*parsed);
  }
  std::optional<LogGuard> guard;
  if (path) {
    // Opened for appending, so lines from earlier runs stay in the file.
    std::FILE* file = std::fopen(path->string().c_str(), "ab");
    if (!file) {
      // errno is saved before delete, which may change it.
      const int code = errno;
      delete logger;
      return std::unexpected(Error(fmt::format("{} (os error {})", std::strerror(code), code)));
    }
    logger->file = std::make_shared<FileWriter>(
        [file](std::string_view line) { std::fwrite(line.data(), 1, line.size(), file); },
        [file] { std::fflush(file); });
    guard.emplace(logger->file);
  }
  // Checked after the file is opened, so a failed open leaves nothing installed and the caller can
  // try again without a file.
  if (g_logger.load() != nullptr) panic("failed to set global default subscriber");
  g_logger.store(logger);
  return guard;
}

std::optional<LogGuard> setup_logging(std::string_view log_path) {
  std::optional<std::filesystem::path> file;
  // An empty setting or "-" means terminal only.
  if (!log_path.empty() && log_path != "-") {
    std::filesystem::path p{std::string(log_path)};
    std::error_code ec;
    // For "logs/run.log" with no "logs" directory the file is skipped quietly; a bare "run.log"
    // has an empty parent and is opened in the working directory.
    if (!p.parent_path().empty() && !std::filesystem::is_directory(p.parent_path(), ec)) {
      file.reset();  // a missing directory silently means terminal only
    } else {
      file = std::move(p);
    }
  }
  auto result = log_init(file);
  if (result) return std::move(*result);
  std::fprintf(stderr, "warning: file logging disabled (%s); using stderr only\n",
               result.error().message.c_str());
  (void)log_init(std::nullopt);
  return std::nullopt;
}

// ---- panic report -----------------------------------------------------------------------------

void install_panic_hook() {
  g_panic_hook.store(true);
  // On termination with an active exception, its report goes out before the process aborts.
  std::set_terminate([] {
    if (auto failure = std::current_exception()) report_panic(failure);
    std::abort();
  });
}

// A Panic supplies location, message and backtrace; any other std::exception only its message;
// anything else keeps the placeholders.
std::string panic_report_message(std::exception_ptr failure) {
  std::string location = "<unknown>";
  std::string payload = "<non-string panic payload>";
  std::string backtrace;
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    location = fmt::format("{}:{}", p.where.file_name(), p.where.line());
    payload = p.message;
    backtrace = p.backtrace;
  } catch (const std::exception& e) {
    payload = e.what();
  } catch (...) {
  }
  if (backtrace.empty()) {
    // Unwinding has already happened for a foreign exception: the stack of the reporting thread
    // is the best there is.
    backtrace = Panic{}.backtrace;
    try {
      panic("");
    } catch (const Panic& here) {
      backtrace = here.backtrace;
    }
  }
  while (!backtrace.empty() && backtrace.back() == '\n') backtrace.pop_back();
  return fmt::format("panic at {}: {}\n{}", location, payload, backtrace);
}

void report_panic(std::exception_ptr failure) {
  const std::string message = panic_report_message(failure);
  // Before install_panic_hook the report goes straight to standard error, with no filter.
  if (!g_panic_hook.load()) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return;
  }
  // Sent to log_event directly, which still applies the filter to each output.
  log_event(Level::Error, LOG_TARGET, message);
}

// ---- capture ----------------------------------------------------------------------------------

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  // Registered under the global lock; the counter turns on the capture path in log_enabled and
  // log_event.
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(impl_);
  g_capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Removes this capture's entry and sweeps any expired ones in the same pass.
  std::erase_if(g_captures, [&](const auto& w) {
    auto p = w.lock();
    return !p || p == impl_;
  });
  g_capture_count.fetch_sub(1);
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& e : events()) out.push_back(e.message);
  return out;
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate also sees events recorded before the call, so an earlier match returns true at
  // once; otherwise each new event wakes the wait and the whole list is searched again.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->events.begin(), impl_->events.end(), [&](const CapturedEvent& e) {
      return e.message.find(needle) != std::string::npos;
    });
  });
}

// Counts events whose message contains needle at least once, not occurrences; an empty needle
// counts every event.
std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(
      impl_->events.begin(), impl_->events.end(),
      [&](const CapturedEvent& e) { return e.message.find(needle) != std::string::npos; }));
}
