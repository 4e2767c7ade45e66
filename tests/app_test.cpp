// The real binary, observed from outside: its log lines, its exit status and its files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

const std::filesystem::path kBinary = POURLINE_BINARY;

/// Arguments that keep a test run to this machine: a manager nobody listens on, a sender that
/// does not exist, a free port.
std::vector<std::string> quiet_args(unsigned short port, std::string log_path = "-") {
  return {"--manager-url", "http://127.0.0.1:9/stream", "--glowsend", "./no-sender",
          "--port",        std::to_string(port),        "--log-path", log_path};
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(Program, StartsLogsInOrderAndStopsOnTheQuitFile) {
  TempDir dir;
  const auto port = free_port();
  ChildProcess p(kBinary, quiet_args(port, "pourline.log"), dir.path());
  ASSERT_TRUE(p.wait_for_stderr("web mirror listening on [::]:" + std::to_string(port), 10s))
      << p.stderr_plain();
  dir.write("quit", "");
  ASSERT_EQ(p.wait(15s), 0) << p.stderr_plain();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quit"));

  const std::string expected_order[] = {
      " INFO pourline: ******************************",
      " INFO pourline: starting pourline v1.3.3",
      " INFO pourline: no config file found, using CLI flags and defaults",
      " INFO pourline: config: Config { manager_url: \"http://127.0.0.1:9/stream\", panel_host: "
      "\"192.168.1.50:100\", glowsend: \"./no-sender\", port: " +
          std::to_string(port) + ", log_path: \"pourline.log\" }",
      " INFO pourline: web mirror listening on [::]:" + std::to_string(port),
      " INFO pourline: quit file found, triggering shutdown",
      " INFO pourline: shutting down",
  };
  const auto file = read_file(dir.path() / "pourline.log");
  std::size_t at = 0;
  for (const auto& line : expected_order) {
    const auto found = file.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n---\n" << file;
    at = found;
  }
  // The terminal shows the same lines as the file, with colours.
  EXPECT_NE(
      p.stderr_text().find(
          "\x1b[32m INFO\x1b[0m \x1b[2mpourline\x1b[0m\x1b[2m:\x1b[0m starting pourline v1.3.3\n"),
      std::string::npos);
  EXPECT_EQ(lines_with(file, "quit file watcher stopped").size(), 1u);
  EXPECT_TRUE(lines_with(file, "Ctrl-C").empty());
  EXPECT_TRUE(p.stdout_text().empty());
}

TEST(Program, StopsOnSigintAndAppendsToAnExistingLog) {
  TempDir dir;
  dir.write("old.log", "earlier line\n");
  ChildProcess p(kBinary, quiet_args(free_port(), "old.log"), dir.path());
  ASSERT_TRUE(p.wait_for_stderr("web mirror listening on", 10s)) << p.stderr_plain();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(15s), 0) << p.stderr_plain();
  const auto file = read_file(dir.path() / "old.log");
  EXPECT_EQ(file.rfind("earlier line\n", 0), 0u);
  EXPECT_EQ(lines_with(file, " INFO pourline: Ctrl-C received, triggering shutdown").size(), 1u);
  EXPECT_EQ(lines_with(file, " INFO pourline: quit file watcher stopped").size(), 1u);
  EXPECT_LT(file.find("Ctrl-C received"), file.find("shutting down"));
}

TEST(Program, StaleQuitFileIsRemovedAndTheProgramRunsOn) {
  TempDir dir;
  dir.write("quit", "left over");
  ChildProcess p(kBinary, quiet_args(free_port()), dir.path());
  ASSERT_TRUE(p.wait_for_stderr("web mirror listening on", 10s)) << p.stderr_plain();
  EXPECT_NE(p.stderr_plain().find(" WARN pourline: stale quit file found, removed"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quit"));
  EXPECT_FALSE(p.wait(1500ms).has_value());  // still running past the first checks
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(15s), 0);
}

TEST(Program, ADirectoryNamedQuitStopsItAtOnce) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "quit");
  ChildProcess p(kBinary, quiet_args(free_port()), dir.path());
  ASSERT_EQ(p.wait(15s), 0) << p.stderr_plain();
  const auto err = p.stderr_plain();
  EXPECT_NE(err.find("ERROR pourline: cannot remove quit file quit: Is a directory (os error 21)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" WARN pourline: stale quit file found, removed"), std::string::npos);
  EXPECT_NE(err.find(" INFO pourline: quit file found, triggering shutdown"), std::string::npos);
}

TEST(Program, ATakenPortEndsWithStatusOne) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::tcp::v6(), 0});
  TempDir dir;
  ChildProcess p(kBinary, quiet_args(taken.local_endpoint().port()), dir.path());
  ASSERT_EQ(p.wait(15s), 1) << p.stderr_plain();
  const auto err = p.stderr_plain();
  EXPECT_NE(err.find("\nError: Address already in use (os error 98)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("web mirror listening on"), std::string::npos);
}

TEST(Program, ConfigurationErrorsEndWithStatusOneBeforeAnythingStarts) {
  TempDir dir;
  dir.write("bad.hjson", "{\n  manager-url: x\n}\n");
  struct Case {
    std::vector<std::string> args;
    std::string report_start;
  } cases[] = {
      {{"--config", "missing.hjson"},
       "Error: cannot read config file missing.hjson\n\nCaused by:\n    No such file or directory "
       "(os error 2)\n"},
      {{"--config", ""}, "Error: cannot read config file \n\nCaused by:\n"},
      {{"-c", "bad.hjson"},
       "Error: cannot parse config file bad.hjson\n\nCaused by:\n    unknown key `manager-url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report_start);
    ChildProcess p(kBinary, c.args, dir.path());
    ASSERT_EQ(p.wait(15s), 1);
    EXPECT_EQ(p.stderr_text().rfind(c.report_start, 0), 0u) << p.stderr_text();
  }
}

TEST(Program, ConfigFileSettingsAreUsedAndTheCommandLineWins) {
  TempDir dir;
  const auto file_port = free_port();
  dir.write("pourline.hjson",
            "# plant settings\nport: " + std::to_string(file_port) +
                "\nmanager_url: http://127.0.0.1:9/stream\nglowsend: ./none\nlog_path: \"-\"\n");
  ChildProcess p(kBinary, {}, dir.path());
  ASSERT_TRUE(p.wait_for_stderr("web mirror listening on", 10s)) << p.stderr_plain();
  const auto err = p.stderr_plain();
  EXPECT_NE(err.find("using config from pourline.hjson\n"), std::string::npos) << err;
  EXPECT_NE(err.find("web mirror listening on [::]:" + std::to_string(file_port)),
            std::string::npos);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(15s), 0);
}

TEST(Program, LogFileFallbacks) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a-directory");
  struct Case {
    std::string log_path;
    std::string warning;  // empty: no warning expected
  } cases[] = {
      {"no-such-dir/pourline.log", ""},
      {"a-directory",
       "warning: file logging disabled (Is a directory (os error 21)); using stderr only\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_path);
    ChildProcess p(kBinary, quiet_args(free_port(), c.log_path), dir.path());
    ASSERT_TRUE(p.wait_for_stderr("web mirror listening on", 10s)) << p.stderr_plain();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(15s), 0);
    const auto err = p.stderr_text();
    EXPECT_EQ(err.find("warning:") == std::string::npos, c.warning.empty()) << err;
    if (!c.warning.empty()) {
      EXPECT_EQ(err.rfind(c.warning, 0), 0u) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-dir"));
  }
}

TEST(Program, ALostTerminalCostsLogLinesNotTheProcess) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto port = free_port();
  // Standard error is a pipe whose reader is gone before the program writes its first line.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const auto args = quiet_args(port, "pourline.log");
    std::vector<const char*> argv{kBinary.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(kBinary.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const auto log = dir.path() / "pourline.log";
  for (int i = 0; i < 500 && read_file(log).find("web mirror listening") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_NE(read_file(log).find(" INFO pourline: shutting down"), std::string::npos)
      << read_file(log);
}
