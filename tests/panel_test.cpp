// Panel output against a fake sender: a shell script that records every run's arguments and, for
// chosen run numbers, does what a test asks (fail, crash, hang, wait for a file, flood a stream).
#include "panel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "log.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// Runs `task` on a fresh io_context in this thread and returns its result.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  // Both outcomes are captured by the completion handler. ctx.run() returns once the coroutine has
  // finished, so afterwards exactly one of failure and result holds.
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  // result is set whenever failure is empty, so this dereference is reached only after a
  // successful completion.
  return std::move(*result);
}

/// Polls `done` (tests only) until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  // The condition is checked before each 5 ms sleep, so one already true returns at once. The
  // deadline uses the steady clock, which wall-clock changes cannot move.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// True when no process with this id exists any more, not even as a zombie.
bool process_gone(pid_t pid) {
  // Signal 0 sends nothing but still checks that the id exists. An unreaped zombie still exists,
  // so a child that was killed but never waited for makes this false.
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

/// True when this process has no child processes at all.
bool no_children_left() {
  // With WNOHANG, waitpid fails with ECHILD only when no child exists, running or zombie. If a
  // zombie is present, it is reaped and its pid is returned, so this is false.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Owns a temporary directory holding the script and its records. Each run appends a line to calls
// and takes that file's new line count as its run number. It then sources run-N if a test wrote
// one, so a hook runs only after its run is recorded.
class FakeSender {
 public:
  FakeSender() {
    // The directory is pasted into the script as the shell variable d, which hooks use as $d. Each
    // record is the argument count followed by every argument in brackets.
    path_ = dir_.write("glowsend",
                       "#!/bin/sh\n"
                       "d='" +
                           dir_.path().string() +
                           "'\n"
                           "{ printf '%s' \"$#\"; for a in \"$@\"; do printf '[%s]' \"$a\"; "
                           "done; echo; } >> \"$d/calls\"\n"
                           "n=$(wc -l < \"$d/calls\")\n"
                           "if [ -f \"$d/run-$n\" ]; then . \"$d/run-$n\"; fi\n"
                           "exit 0\n");
    // owner_all replaces the permissions with read, write and execute for the owner alone, which
    // lets push_page start the script directly.
    fs::permissions(path_, fs::perms::owner_all);
  }

  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  /// Shell commands for the sender's run number `n` (counted from 1 over its whole life).
  void on_run(int n, const std::string& commands) const {
    dir_.write("run-" + std::to_string(n), commands + "\n");
  }
  /// Makes run `n` wait, once it has been recorded, until `release(n)` is called.
  void hold_at(int n) const {
    // The hold file exists before the hook is written, so run n polls every 10 ms until release
    // deletes the file. It stays blocked even if it starts at once.
    const auto hold = "hold-" + std::to_string(n);
    dir_.write(hold, "");
    on_run(n, "while [ -f \"$d/" + hold + "\" ]; do sleep 0.01; done");
  }
  void release(int n) const { fs::remove(file("hold-" + std::to_string(n))); }

  /// The recorded runs, one "{argc}[arg][arg][arg]" text each; only completely written ones.
  std::vector<std::string> calls() const {
    auto text = read_file(file("calls"));
    // A run may be seen halfway through writing its line, so everything after the last newline is
    // dropped. With no newline at all, the position is 0 and the whole text is dropped.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Counts runs that have recorded themselves, including ones still blocked in a hook or still
  // sending.
  std::size_t runs() const { return calls().size(); }

 private:
  TempDir dir_;
  fs::path path_;
};

// The record of one sender run with three arguments; e.g. call("h", 2, "x") gives 3[h][2][x].
std::string call(std::string_view host, int n, std::string_view text) {
  return fmt::format("3[{}][{}][{}]", host, n, text);
}

/// The four calls that push `page` to `host`.
std::vector<std::string> calls_for(std::string_view host, const Page& page) {
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) out.push_back(call(host, i + 1, page[static_cast<std::size_t>(i)]));
  return out;
}

// Returns up to n elements from index from, clipped at the end. A start at or past the end gives
// an empty vector instead of invalid iterators.
std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t n) {
  if (from > v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), from + n))};
}

// Includes an empty line and leading, trailing and doubled spaces, which must each reach the
// sender unchanged as one argument.
const std::vector<std::string> FOUR_LINES = {"NO DATA", "", "3 1AB2345  7min", " two  spaces "};

Result<void> push(const FakeSender& sender, std::vector<std::string> lines = FOUR_LINES,
                  std::chrono::milliseconds timeout = SEND_TIMEOUT) {
  return run_to_end(push_page(sender.path(), "192.168.1.50:100", std::move(lines), timeout));
}

}  // namespace

// ---- push_page --------------------------------------------------------------------------------

TEST(PushPage, RunsTheSenderOncePerLineWithThreeExactArguments) {
  // Every line, the empty one too, becomes its own run with exactly three arguments, in line
  // order.
  FakeSender sender;
  ASSERT_TRUE(push(sender).has_value());
  EXPECT_EQ(sender.calls(), (std::vector<std::string>{
                                "3[192.168.1.50:100][1][NO DATA]",
                                "3[192.168.1.50:100][2][]",
                                "3[192.168.1.50:100][3][3 1AB2345  7min]",
                                "3[192.168.1.50:100][4][ two  spaces ]",
                            }));
}

TEST(PushPage, StopsAtTheFailingLineAndReportsTheSendersExit) {
  // Each case makes run N fail. The push must stop there, so runs equals N, and carry no causes.
  // Its rendering adds the sender's decoded standard error, with surrounding white space removed,
  // after the exit status. A death by SIGKILL shows as bit 31 plus the signal number.
  struct Case {
    const char* label;
    int failing_run;
    std::string commands;
    std::string want;
  } cases[] = {
      {"line 3 of four", 3, "echo 'panel busy' >&2; exit 2",
       "glowsend line 3 (var 3) failed: exit code: 2: panel busy"},
      {"white space only on standard error", 1, "printf ' \\n\\t \\n' >&2; exit 1",
       "glowsend line 1 (var 1) failed: exit code: 1: "},
      {"invalid UTF-8 and Unicode spaces", 2,
       "printf '\\342\\200\\203 caf\\351 \\355\\240\\200!\\302\\240\\n' >&2; exit 255",
       "glowsend line 2 (var 2) failed: exit code: 255: caf\xEF\xBF\xBD "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"death by signal has bit 31 set", 4, "echo dying >&2; kill -KILL $$",
       "glowsend line 4 (var 4) failed: exit code: 0x80000009: dying"},
      {"megabytes on standard output are read and ignored", 2,
       "head -c 8000000 /dev/zero; echo refused >&2; exit 4",
       "glowsend line 2 (var 2) failed: exit code: 4: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSender sender;
    sender.on_run(c.failing_run, c.commands);
    const auto pushed = push(sender);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(render(pushed.error()), c.want);
    EXPECT_TRUE(pushed.error().causes.empty());
    // Proves that no line after the failing one was sent.
    EXPECT_EQ(sender.runs(), static_cast<std::size_t>(c.failing_run));
  }
}

TEST(PushPage, ASenderFloodingStandardOutputStillSucceeds) {
  FakeSender sender;
  // Run 1 writes far more to standard output than a pipe holds. The push must still see that run
  // end and go on to send all four lines.
  sender.on_run(1, "head -c 8000000 /dev/zero; head -c 200000 /dev/zero >&2");
  EXPECT_TRUE(push(sender).has_value());
  EXPECT_EQ(sender.runs(), 4u);
}

TEST(PushPage, ASenderThatCannotBeStartedFailsToSpawnWithTheSystemsReason) {
  TempDir dir;
  const auto not_executable = dir.write("glowsend", "#!/bin/sh\nexit 0\n");
  const auto missing = dir.path() / "nowhere" / "glowsend";
  // A missing path and a file without the execute bit fail before any run. Each gives a
  // failed-to-spawn error whose cause is the system's error text.
  for (const auto& [path, reason] : {std::pair{missing, "No such file or directory"},
                                     std::pair{not_executable, "Permission denied"}}) {
    SCOPED_TRACE(path.string());
    const auto pushed =
        run_to_end(push_page(path, "host", {"a", "b", "c", "d"}, std::chrono::milliseconds(5000)));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), Error::with_cause("failed to spawn " + path.string(), reason));
  }
}

TEST(PushPage, AHangingSenderIsKilledAndReapedAtTheTimeOut) {
  FakeSender sender;
  // The shell records its pid and then exec replaces it with sleep under the same pid, so the
  // recorded pid is the process the timeout has to end.
  sender.on_run(2, "echo $$ > \"$d/pid\"; exec sleep 600");
  const auto pushed = push(sender, FOUR_LINES, 1s);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(render(pushed.error()), "glowsend line 2 (var 2) timed out after 1s");
  EXPECT_EQ(sender.runs(), 2u);
  const pid_t pid = std::stoi(read_file(sender.file("pid")));
  // The process being gone shows that it was killed and also waited for. no_children_left confirms
  // that no other child remains.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children_left());
}

TEST(PushPage, ExitStatusTextIsDecimalUnlessBit31IsSet) {
  struct Case {
    std::uint32_t code;
    const char* want;
  } cases[] = {{1, "exit code: 1"},
               {255, "exit code: 255"},
               {0x7fff'ffff, "exit code: 2147483647"},
               {0x8000'0000, "exit code: 0x80000000"},
               {0xC000'0005, "exit code: 0xc0000005"},
               {0xFFFF'FFFF, "exit code: 0xffffffff"}};
  // Codes up to 0x7fffffff print in decimal; any code with bit 31 set prints as lowercase hex with
  // a 0x prefix.
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.code), c.want);
}

TEST(PushPage, DecodesStandardErrorLossily) {
  struct Case {
    std::string_view bytes;
    std::string_view want;
  } cases[] = {
      {"ok \xC5\x99", "ok \xC5\x99"},            // valid two-byte character kept
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte character kept
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                         // invalid byte
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                     // truncated, then ASCII
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  // In the truncated-then-ASCII case, the A must survive. Decoding resumes at the first byte that
  // cannot continue the broken sequence.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.want);
}

// ---- build_pages ------------------------------------------------------------------------------

namespace {

std::vector<CueRow> rows(std::size_t n) {
  std::vector<CueRow> out;
  for (std::size_t i = 1; i <= n; ++i) {
    // Row i gets plate PLATEi and 3 * i as its number field, all Waiting; e.g. rows(2) holds (1,
    // PLATE1, 3) and (2, PLATE2, 6).
    out.push_back(CueRow{i, fmt::format("PLATE{}", i), static_cast<std::uint32_t>(3 * i),
                         OrderState::Waiting});
  }
  return out;
}

Snapshot queue_snapshot(std::size_t n, std::optional<bool> running = std::nullopt) {
  Snapshot s;
  // connected is set so that build_pages shows the queue rather than NO DATA. running stays
  // unknown unless a caller gives it.
  s.connected = true;
  s.cue = rows(n);
  s.running = running;
  return s;
}

}  // namespace

TEST(BuildPages, FollowsTheFeedAndTheQueue) {
  Snapshot down = queue_snapshot(5);
  // A lost feed wins over the queue: five rows still give the single NO DATA page.
  down.connected = false;
  EXPECT_EQ(build_pages(down), std::vector<Page>{message_page("NO DATA")});

  // An empty queue gives one page whose first two lines match a date and a time of day.
  const auto clock = build_pages(queue_snapshot(0));
  ASSERT_EQ(clock.size(), 1u);
  EXPECT_TRUE(std::regex_match(clock[0][0], std::regex(R"(\d\d\.\d\d\.\d{4})"))) << clock[0][0];
  EXPECT_TRUE(std::regex_match(clock[0][1], std::regex(R"(\d\d:\d\d)"))) << clock[0][1];

  struct Case {
    std::optional<bool> running;
    bool paused;
  } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running ? (*c.running ? "running" : "stopped") : "unknown");
    EXPECT_EQ(build_pages(queue_snapshot(5, c.running)), paginate(rows(5), c.paused));
  }
}

// ---- panel_loop -------------------------------------------------------------------------------

namespace {

constexpr std::string_view HOST = "panel:1";
// Four empty lines, pushed after the stop signal to blank the panel.
const Page CLOSING_PAGE = {"", "", "", ""};

// Runs panel_loop on its own io_context over two threads, sharing snapshot with the test. The
// task's end is recorded in failure and finished.
class PanelLoop : public ::testing::Test {
 protected:
  ~PanelLoop() override {
    // Ends the loop even when a test failed early. If it does not finish within 30 s, the context
    // is stopped so that joining the runners cannot hang.
    stop.fire();
    if (!eventually([&] { return finished.load(); }, 30s)) ctx.stop();
    join_runners();
  }

  void start(PanelTiming timing) {
    Config config;
    config.glowsend = sender.path().string();
    config.panel_host = std::string(HOST);
    asio::co_spawn(ctx, panel_loop(config, snapshot, stop, timing), [this](std::exception_ptr e) {
      // failure is written before the atomic finished is set. A thread that reads finished as true
      // therefore also sees failure.
      failure = e;
      finished = true;
    });
    // Two threads, like the program's scheduler, so that the task's races meet real threads.
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { ctx.run(); });
  }

  void join_runners() {
    for (auto& t : runners) t.join();
    runners.clear();
  }

  /// Fires the stop signal and waits for the loop to end.
  void stop_and_join() {
    stop.fire();
    ASSERT_TRUE(eventually([&] { return finished.load(); }, 30s));
    join_runners();
    // A task that ended by exception fails the test here, after its threads are joined.
    if (failure) std::rethrow_exception(failure);
  }

  void wait_for_runs(std::size_t n) {
    // Uses at least n, because the loop keeps running and may already have started later runs.
    ASSERT_TRUE(eventually([&] { return sender.runs() >= n; })) << sender.runs() << " runs";
  }

  void set(Snapshot s) {
    snapshot->write([&](Snapshot& target) { target = std::move(s); });
  }

  std::pair<bool, std::optional<std::string>> health() const {
    return snapshot->read([](const Snapshot& s) { return std::pair{s.panel_ok, s.panel_error}; });
  }

  /// The `index`-th block of four recorded runs.
  std::vector<std::string> push_at(std::size_t index) const {
    return slice(sender.calls(), 4 * index, 4);
  }

  LogCapture log;
  FakeSender sender;
  SharedSnapshot snapshot = make_snapshot();
  asio::io_context ctx;
  // Built from ctx's executor, so ctx must be declared first. Reversed destruction order then lets
  // the destructor's body run while ctx and sender still exist.
  StopSignal stop{ctx.get_executor()};
  std::vector<std::thread> runners;
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
};

// The two timings differ only in their first duration. An hour keeps the loop waiting after its
// first push until the stop signal; 10 ms lets it cycle quickly.
const PanelTiming LONG_PAUSE{std::chrono::hours(1), std::chrono::seconds(60)};
const PanelTiming SHORT_PAUSE{std::chrono::milliseconds(10), std::chrono::seconds(60)};

}  // namespace

TEST_F(PanelLoop, StopDuringThePauseClearsThePanelAndEndsInOrder) {
  // Health turns true after the first push of NO DATA. Stopping then gives exactly two pushes, the
  // second being the blank closing page, and three log lines in this order.
  start(LONG_PAUSE);
  ASSERT_TRUE(eventually([&] { return health().first; }));
  stop_and_join();

  EXPECT_EQ(sender.calls().size(), 8u);
  EXPECT_EQ(push_at(0), calls_for(HOST, message_page("NO DATA")));
  EXPECT_EQ(push_at(1), calls_for(HOST, CLOSING_PAGE));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "using panel sender " + sender.path().string(),
                                "outro page pushed",
                                "panel loop stopped",
                            }));
}

TEST_F(PanelLoop, RebuildsThePagesFromTheNewestSnapshotEveryCycle) {
  // Holding runs 4 and 8 pauses the last line of the first two pushes. The test can then change
  // the snapshot mid-push and see the next cycle use it.
  sender.hold_at(4);
  sender.hold_at(8);
  start(SHORT_PAUSE);
  wait_for_runs(4);
  set(queue_snapshot(0));
  sender.release(4);
  wait_for_runs(8);
  set(queue_snapshot(5, false));
  sender.release(8);
  wait_for_runs(16);
  stop_and_join();

  EXPECT_EQ(push_at(0), calls_for(HOST, message_page("NO DATA")));
  const auto clock = push_at(1);
  ASSERT_EQ(clock.size(), 4u);
  EXPECT_TRUE(std::regex_match(clock[0], std::regex(R"(3\[panel:1\]\[1\]\[\d\d\.\d\d\.\d{4}\])")))
      << clock[0];
  EXPECT_TRUE(std::regex_match(clock[1], std::regex(R"(3\[panel:1\]\[2\]\[\d\d:\d\d\])")))
      << clock[1];
  EXPECT_EQ(slice(clock, 2, 2), (std::vector<std::string>{call(HOST, 3, ""), call(HOST, 4, "")}));
  // The queue's pages start at the first one; row 1 shows the pause, the other rows their ETA.
  const auto paused = paginate(rows(5), true);
  EXPECT_EQ(push_at(2), calls_for(HOST, paused[0]));
  EXPECT_EQ(push_at(3), calls_for(HOST, paused[1]));
  // The paused and unpaused first pages differ in their first row, so this shows that the pause
  // flag reached the pages.
  EXPECT_NE(paused[0][0], paginate(rows(5), false)[0][0]);
}

TEST_F(PanelLoop, RotatesThroughThePagesAndFallsBackToTheFirstWhenTheQueueShrinks) {
  set(queue_snapshot(9));
  sender.hold_at(20);  // the last line of the fifth push: the index then points at page 3
  start(SHORT_PAUSE);
  wait_for_runs(20);
  set(queue_snapshot(5));
  sender.release(20);
  wait_for_runs(32);
  stop_and_join();

  const auto nine = paginate(rows(9), false);
  const auto five = paginate(rows(5), false);
  const std::vector<Page> want = {nine[0], nine[1], nine[2], nine[0],
                                  nine[1], five[0], five[1], five[0]};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(push_at(i), calls_for(HOST, want[i]));
  }
}

TEST_F(PanelLoop, RecordsEveryPushInTheSnapshot) {
  // Before any push, health is false with no error.
  EXPECT_EQ(health(), (std::pair{false, std::optional<std::string>{}}));
  sender.on_run(2, "echo 'no route to panel' >&2; exit 1");
  sender.hold_at(3);  // the first run of the second push
  start(SHORT_PAUSE);
  wait_for_runs(3);

  const std::string error = "glowsend line 2 (var 2) failed: exit code: 1: no route to panel";
  EXPECT_EQ(health(), (std::pair{false, std::optional{error}}));
  EXPECT_EQ(log.count("panel push failed: " + error), 1u);
  sender.release(3);
  ASSERT_TRUE(eventually([&] { return health().first; }));
  // A later successful push sets panel_ok and clears the stored error.
  EXPECT_EQ(health(), (std::pair{true, std::optional<std::string>{}}));
  stop_and_join();
  EXPECT_EQ(slice(sender.calls(), 0, 3),
            (std::vector<std::string>{call(HOST, 1, "NO DATA"), call(HOST, 2, ""),
                                      call(HOST, 1, "NO DATA")}));
}

TEST_F(PanelLoop, StopDuringAHangingPushKillsTheSenderAndClearsThePanel) {
  sender.on_run(2, "echo $$ > \"$d/pid\"; exec sleep 600");
  start(LONG_PAUSE);
  // Waiting for the pid file ensures that the sender is already hanging when the stop arrives.
  ASSERT_TRUE(eventually([&] { return fs::exists(sender.file("pid")); }));
  stop_and_join();

  const pid_t pid = std::stoi(read_file(sender.file("pid")));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children_left());
  // The abandoned push is neither logged nor recorded; the closing page follows it at once.
  EXPECT_EQ(slice(sender.calls(), 2, 4), calls_for(HOST, CLOSING_PAGE));
  // Two runs of the abandoned push plus the four of the closing page.
  EXPECT_EQ(sender.runs(), 6u);
  EXPECT_EQ(log.count("panel push failed"), 0u);
  EXPECT_EQ(health(), (std::pair{false, std::optional<std::string>{}}));
  EXPECT_EQ(slice(log.messages(), 1, 2),
            (std::vector<std::string>{"outro page pushed", "panel loop stopped"}));
}

TEST_F(PanelLoop, AFailedClosingPushIsLoggedAndTheLoopStillEnds) {
  sender.on_run(6, "echo 'panel gone' >&2; exit 7");
  start(LONG_PAUSE);
  ASSERT_TRUE(eventually([&] { return health().first; }));
  stop_and_join();
  // A failed closing push is only logged. The loop still logs its stop and ends without an
  // exception.
  EXPECT_EQ(slice(log.messages(), 1, 2),
            (std::vector<std::string>{
                "outro page push failed: glowsend line 2 (var 2) failed: exit code: 7: panel gone",
                "panel loop stopped"}));
}

TEST_F(PanelLoop, ABrokenSnapshotLockEndsTheTaskAsAPanic) {
  try {
    // Poisons the shared lock before the loop starts, so the task panics before starting any run.
    snapshot->write([](Snapshot&) -> void { throw std::runtime_error("writer failed"); });
  } catch (const std::runtime_error&) {
  }
  start(LONG_PAUSE);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  join_runners();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "snapshot lock poisoned");
  }
  EXPECT_EQ(sender.runs(), 0u);
  // A panic skips the stop message that a normal end logs.
  EXPECT_EQ(log.count("panel loop stopped"), 0u);
}

// ---- the console stand-in ---------------------------------------------------------------------

namespace {

/// Sets an environment variable for the life of the guard (the sender inherits it).
class EnvVar {
 public:
  // Only the pointer is kept, so name must outlive the guard; these tests pass string literals. An
  // existing value is overwritten.
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

}  // namespace

TEST(ConsoleStandIn, KeepsThePanelBesideItselfAndFailsOrHangsWhenTold) {
  TempDir dir;
  const auto sender = dir.path() / "glowsend";
  fs::create_symlink(fs::path(POURLINE_TOOLS_DIR) / "glowsend-console", sender);
  const auto state = dir.path() / "glowsend-panel.txt";
  const EnvVar no_terminal("GLOWSEND_CONSOLE_TTY", "0");
  const std::string host = "192.168.1.50:100";

  ASSERT_TRUE(run_to_end(push_page(sender, host, {"NO DATA", "", "3 1AB2345  7min", "\x1b[2J x"}))
                  .has_value());
  EXPECT_EQ(read_file(state), "NO DATA\n\n3 1AB2345  7min\n?[2J x\n");
  ASSERT_TRUE(run_to_end(push_page(sender, host, {"1 XYZ  PAUZA", "2 Q"})).has_value());
  EXPECT_EQ(read_file(state), "1 XYZ  PAUZA\n2 Q\n3 1AB2345  7min\n?[2J x\n");

  {
    const EnvVar fail("GLOWSEND_CONSOLE_MODE", "fail");
    const EnvVar only("GLOWSEND_CONSOLE_LINE", "2");
    const auto pushed = run_to_end(push_page(sender, host, {"a", "b", "c", "d"}));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(render(pushed.error()),
              "glowsend line 2 (var 2) failed: exit code: 1: panel 192.168.1.50:100 refused line "
              "2 (GLOWSEND_CONSOLE_MODE=fail)");
  }
  {
    const EnvVar hang("GLOWSEND_CONSOLE_MODE", "hang");
    const auto pushed = run_to_end(push_page(sender, host, {"a", "b", "c", "d"}, 1s));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(render(pushed.error()), "glowsend line 1 (var 1) timed out after 1s");
    EXPECT_TRUE(no_children_left());
  }
  // Line 1 of the failed push arrived; nothing after the refusal did.
  EXPECT_EQ(read_file(state), "a\n2 Q\n3 1AB2345  7min\n?[2J x\n");
}

TEST(ConsoleStandIn, FoundInTheWorkingDirectoryByTheSenderSearchIsTheOneStarted) {
  TempDir dir;
  fs::create_symlink(fs::path(POURLINE_TOOLS_DIR) / "glowsend-console", dir.path() / "glowsend");
  const EnvVar no_terminal("GLOWSEND_CONSOLE_TTY", "0");
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  // With an empty setting, the search finds the sender in the working directory and returns the
  // relative ./glowsend. The push therefore runs before the old directory is restored.
  const auto sender = resolve_glowsend("");
  const auto pushed = run_to_end(push_page(sender, "host", {"1", "2", "3", "4"}));
  fs::current_path(previous);

  EXPECT_EQ(sender, fs::path(".") / "glowsend");
  ASSERT_TRUE(pushed.has_value()) << render(pushed.error());
  EXPECT_EQ(read_file(dir.path() / "glowsend-panel.txt"), "1\n2\n3\n4\n");
}
