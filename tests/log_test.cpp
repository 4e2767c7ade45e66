#include "log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "panic.hpp"

namespace {

const LocalDateTime kTime{2026, 3, 5, 7, 4, 9, 42, 3600};

}  // namespace

TEST(LogLine, FileLayoutIsPlainAndLevelsAreFiveWide) {
  struct Case {
    Level level;
    std::string want;
  } cases[] = {
      {Level::Info, "2026-03-05 07:04:09.000042  INFO pourline: hello\n"},
      {Level::Warn, "2026-03-05 07:04:09.000042  WARN pourline: hello\n"},
      {Level::Error, "2026-03-05 07:04:09.000042 ERROR pourline: hello\n"},
      {Level::Debug, "2026-03-05 07:04:09.000042 DEBUG pourline: hello\n"},
      {Level::Trace, "2026-03-05 07:04:09.000042 TRACE pourline: hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(false, kTime, c.level, "pourline", "hello"), c.want);
  }
  EXPECT_EQ(format_log_line(false, std::nullopt, Level::Info, "pourline", "a\nb"),
            "<unknown time>  INFO pourline: a\nb\n");
}

TEST(LogLine, TerminalLayoutAddsColoursAroundTimeLevelAndTarget) {
  EXPECT_EQ(format_log_line(true, kTime, Level::Info, "pourline", "hello"),
            "\x1b[2m2026-03-05 07:04:09.000042\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mpourline\x1b[0m\x1b[2m:\x1b[0m hello\n");
  const std::pair<Level, const char*> colours[] = {{Level::Error, "\x1b[31mERROR"},
                                                   {Level::Warn, "\x1b[33m WARN"},
                                                   {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Trace, "\x1b[35mTRACE"}};
  for (const auto& [level, coloured] : colours) {
    EXPECT_NE(format_log_line(true, kTime, level, "t", "m").find(coloured), std::string::npos);
  }
}

TEST(LogFilter, ParsesDirectivesAndRefusesGarbage) {
  EXPECT_EQ(parse_directives("pourline=debug, warn"),
            (std::vector<Directive>{{"pourline", Level::Debug}, {"", Level::Warn}}));
  EXPECT_EQ(parse_directives("TRACE"), (std::vector<Directive>{{"", Level::Trace}}));
  EXPECT_EQ(parse_directives("pourline=off"), (std::vector<Directive>{{"pourline", std::nullopt}}));
  for (const char* bad :
       {"", "  ", "loud", "pourline=loud", "=info", "a b=info", "pourline=info,x"}) {
    EXPECT_EQ(parse_directives(bad), std::nullopt) << bad;
  }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  const auto d = *parse_directives("info,pourline=warn,pourline::web=trace");
  EXPECT_TRUE(filter_allows(d, Level::Info, "other"));
  EXPECT_FALSE(filter_allows(d, Level::Info, "pourline"));
  EXPECT_TRUE(filter_allows(d, Level::Warn, "pourline"));
  EXPECT_TRUE(filter_allows(d, Level::Trace, "pourline::web"));
  const auto defaults = default_directives();
  EXPECT_TRUE(filter_allows(defaults, Level::Info, "pourline"));
  EXPECT_TRUE(filter_allows(defaults, Level::Error, "pourline"));
  EXPECT_FALSE(filter_allows(defaults, Level::Debug, "pourline"));
  EXPECT_FALSE(filter_allows(defaults, Level::Error, "beast"));  // nothing covers it
}

namespace {

/// A sink that blocks until released, standing in for a stalled disk.
struct StalledSink {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool entered = false;
  std::vector<std::string> lines;

  FileWriter::Sink sink() {
    return [this](std::string_view line) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      lines.emplace_back(line);
      cv.notify_all();
    };
  }
  void wait_entered() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(FileWriter, DropsNewLinesWhileFullAndWritesTheRestInOrder) {
  StalledSink stalled;
  FileWriter writer(
      stalled.sink(), [] {}, 3);
  // The thread takes the first line and stalls on it; three more fill the queue.
  writer.enqueue("1");
  for (int i = 0; i < 100 && writer.dropped() == 0; ++i) {
    writer.enqueue("x");
  }
  const auto dropped = writer.dropped();
  EXPECT_GE(dropped, 1u);
  stalled.release();
  writer.shutdown();
  std::lock_guard lock(stalled.m);
  ASSERT_FALSE(stalled.lines.empty());
  EXPECT_EQ(stalled.lines.front(), "1");
  EXPECT_LE(stalled.lines.size(), 5u);  // the one in hand, up to three queued (and a race)
}

TEST(FileWriter, ShutdownFlushesWhatWasQueued) {
  std::vector<std::string> lines;
  int flushes = 0;
  {
    FileWriter writer([&](std::string_view l) { lines.emplace_back(l); }, [&] { ++flushes; });
    for (int i = 0; i < 1000; ++i) writer.enqueue(std::to_string(i));
    writer.shutdown();
    EXPECT_EQ(writer.dropped(), 0u);
  }
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.back(), "999");
  EXPECT_GE(flushes, 1);
}

TEST(FileWriter, ShutdownGivesUpWhenTheQueueStaysFull) {
  StalledSink stalled;
  auto writer = std::make_unique<FileWriter>(
      stalled.sink(), [] {}, 1);
  writer->enqueue("taken by the thread");
  stalled.wait_entered();
  while (writer->dropped() == 0) writer->enqueue("fills the queue");
  testing::internal::CaptureStdout();
  writer->shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
  stalled.release();
  writer.reset();  // the abandoned writer finishes the queued line and ends by itself
  std::unique_lock lock(stalled.m);
  ASSERT_TRUE(stalled.cv.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return stalled.lines.size() == 2; }));
}

TEST(PanicReport, NamesTheSourcePlaceThePayloadAndTheStack) {
  const auto line = __LINE__ + 2;
  try {
    panic("snapshot lock poisoned");
  } catch (...) {
    const auto report = panic_report_message(std::current_exception());
    const auto head =
        "panic at tests/log_test.cpp:" + std::to_string(line) + ": snapshot lock poisoned\n";
    EXPECT_EQ(report.substr(0, head.size()), head);
    EXPECT_GT(report.size(), head.size());  // the stack trace follows on the next lines
  }
}

TEST(PanicReport, ForeignFailures) {
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(panic_report_message(std::current_exception())
                  .rfind("panic at <unknown>: <non-string panic payload>\n", 0),
              0u);
  }
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(panic_report_message(std::current_exception()).rfind("panic at <unknown>: boom\n", 0),
              0u);
  }
}

TEST(LogCapture, SeesEventsFromInfoUp) {
  LogCapture capture;
  log_info("hello {}", 1);
  log_debug("hidden");
  log_warn("careful");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"hello 1", "careful"}));
}

TEST(FileWriter, HoldsOneHundredTwentyEightThousandLinesBeforeDropping) {
  StalledSink stalled;
  FileWriter writer(stalled.sink(), [] {});
  writer.enqueue("taken by the thread");
  stalled.wait_entered();
  for (int i = 0; i < 128'000; ++i) writer.enqueue("queued");
  EXPECT_EQ(writer.dropped(), 0u);
  writer.enqueue("one too many");
  EXPECT_EQ(writer.dropped(), 1u);
  stalled.release();
  writer.shutdown();
}
