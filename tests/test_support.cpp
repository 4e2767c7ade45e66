/*
 * Implements the test helpers: a temporary directory removed with its content, a forked child
 * program whose standard output and error go to temporary files, a loopback port probe, ANSI
 * colour stripping, and a loopback TCP connection whose reads are bounded by a deadline.
 * ChildProcess stores an exit status only through wait, and its destructor uses that status to
 * decide whether the child still has to be killed and reaped. http_exchange chains
 * TestConnection's connect, send and read_to_end on one fresh socket.
 */
#include "test_support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  std::random_device rd;
  // Up to 100 names are tried. create_directory returns false when the name already exists, so a
  // clash just draws two more random numbers.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("pourline-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  // Binary mode writes the content byte for byte with no newline translation, and an existing file
  // of that name is truncated.
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Streaming rdbuf copies the whole file; a path that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::vector<std::string>& extra_env) {
  // The process id together with the counter gives each child of this process its own output file
  // names, distinct from those of other test processes running at the same time.
  static int counter = 0;
  const auto tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_ = std::filesystem::temp_directory_path() / ("pourline-child-" + tag + ".out");
  err_ = std::filesystem::temp_directory_path() / ("pourline-child-" + tag + ".err");
  // Argument and environment arrays are prepared before fork, so the child only has to call
  // execve. The char pointers point into argv_store and env_store, which stay alive in the child
  // until execve replaces it.
  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // Extra entries are appended after the inherited environment rather than replacing entries with
  // the same name.
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Exit codes 126 and 127 mark a failed chdir and a failed execve; wait reports them like any
    // other exit status.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Standard input from /dev/null gives the child end of file at once instead of the test's
    // terminal. After the redirections, setpgid(0, 0) makes the child a group leader, so the
    // destructor can signal everything it started through the negative pid.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Only a child whose status wait has not yet collected is killed and reaped here. A collected
  // status means the pid was already reaped and must not be waited on again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // whatever it started itself
  std::error_code ec;
  // The output files are gone afterwards, so stdout_text and stderr_text must be called before the
  // object is destroyed.
  std::filesystem::remove(out_, ec);
  std::filesystem::remove(err_, ec);
}

void ChildProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A cached status returns at once because waitpid cannot reap the same child twice.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    // WNOHANG polls every 20 ms until the deadline; even a zero timeout checks once.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A signal death maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each call rereads the file, so later calls include text the child wrote since.
std::string ChildProcess::stdout_text() const {
  return read_file(out_);
}
std::string ChildProcess::stderr_text() const {
  return read_file(err_);
}
std::string ChildProcess::stderr_plain() const {
  return strip_ansi(stderr_text());
}

bool ChildProcess::wait_for_stderr(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rereads and strips the whole standard error file every 20 ms until the needle appears or the
  // deadline passes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_plain().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed before returning, so another process may take the port before the caller binds it.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string strip_ansi(const std::string& text) {
  // Compiled once. Matches only SGR sequences: ESC, '[', digits and semicolons, then 'm'. For
  // example ESC[1;31m is removed, while other escape sequences stay.
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

#include <arpa/inet.h>
#include <poll.h>

TestConnection::TestConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A failed connect marks the connection closed, so read_to_end returns an empty string without
  // reading.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) closed_ = true;
}

TestConnection::~TestConnection() {
  ::close(fd_);
}

void TestConnection::send(const std::string& bytes) const {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process. A failed or
    // zero-length send ends the loop and leaves the rest unsent.
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string TestConnection::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[4096];
  while (!closed_) {
    // The poll timeout is recomputed from the deadline each round, so the whole read is bounded by
    // timeout, not each chunk.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll failure stops reading without setting closed_, so a later call can go on
    // reading.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;  // an orderly close or a reset
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Empty when the connect fails, since read_to_end then performs no read.
std::string http_exchange(unsigned short port, const std::string& raw) {
  TestConnection connection(port);
  connection.send(raw);
  return connection.read_to_end();
}
