// Helpers shared by the tests: temporary directories and running the io_context in tests.
#pragma once

#include <filesystem>
#include <string>

/// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `name` inside the directory and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

#include <chrono>
#include <optional>
#include <vector>

/// A program started by a test, with its standard error (and output) sent to files in `dir`.
/// Killed at the end of the test if it is still running.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  /// The exit status (128 + signal for a signal death), or nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;
  /// Standard error without ANSI colour codes.
  std::string stderr_plain() const;
  /// Waits until standard error holds `needle`; false after `timeout` or when the program ended.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

/// A TCP port on the loopback interface that was free a moment ago.
unsigned short free_port();

/// Removes ANSI SGR sequences.
std::string strip_ansi(const std::string& text);

/// A loopback TCP connection for tests whose every read has a deadline, so that a server that
/// misbehaves fails the test instead of hanging it.
class TestConnection {
 public:
  explicit TestConnection(unsigned short port);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  void send(const std::string& bytes) const;
  /// Everything received until the peer closes or resets the connection, or until `timeout`.
  std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// True once a read has seen the peer close or reset the connection.
  bool closed_by_peer() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

/// Sends `raw` on a fresh connection to `port` and returns every byte of the answer (empty when
/// nothing could be connected or read).
std::string http_exchange(unsigned short port, const std::string& raw);
