// POSIX child processes: posix_spawnp, two pipes and a pidfd, all waited on by the reactor.
//
// Why not Boost.Process v2: its launcher forks and then calls io_context::notify_fork in the
// child, which takes the reactor's mutexes. In our multi-threaded scheduler another thread may
// hold one of them at the moment of the fork, and the child then hangs before it ever execs.
// posix_spawn (a vfork-style clone in glibc) runs no handlers of ours in the child, and it
// reports a failed exec as an error code instead of a child that exits 127.
//
// Nothing blocks and nothing polls: the output pipes and the pidfd (Linux 5.3 and later) are
// read through the reactor. The child gets a process group of its own, so that a terminal's
// Ctrl-C reaches only pourline (which then clears the panel in order) and so that killing the
// group also ends whatever the sender itself started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "process.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string system_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

/// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int ends[2];
  // Close-on-exec, so that a sender started by another thread never inherits our ends.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error(system_text(errno)));
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

/// The started child until it is reaped. Destroying it before that kills the child's process
/// group and waits for the child: a run is never left behind, not even as a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill_all();
    // Only reached when the run was dropped without its asynchronous clean-up (the scheduler
    // itself is going away); after SIGKILL this wait is short.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  /// Kills the child's process group, and the child itself in case it left that group.
  void kill_all() const {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  /// The raw wait status once the child has exited; nothing while it still runs.
  std::optional<int> try_reap() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 0x8000'0000u | static_cast<std::uint32_t>(WTERMSIG(status));
  return 0x8000'0000u;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  /// Null input, the two pipes as output, nothing else inherited; default signal handling and
  /// an empty signal mask (the sender must not inherit what pourline ignores or blocks).
  int prepare(int out_fd, int err_fd) {
    int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
  }

  int spawn(pid_t& pid, const std::filesystem::path& program,
            const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string argv0 = program.string();
    argv.push_back(argv0.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Started {
  pid_t pid;
  Fd out;
  Fd err;
};

Result<Started> start_child(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  SpawnSetup setup;
  pid_t pid = -1;
  int rc = setup.prepare(out->write.get(), err->write.get());
  if (rc == 0) rc = setup.spawn(pid, program, args);
  if (rc != 0) return std::unexpected(Error(system_text(rc)));
  // Our copies of the write ends go now, so that the child's exit ends both streams.
  return Started{pid, std::move(out->read), std::move(err->read)};
}

/// Reads `pipe` to its end, keeping up to ERROR_OUTPUT_KEEP_BYTES in `keep` when given.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string* keep) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (keep != nullptr && keep->size() < ERROR_OUTPUT_KEEP_BYTES) {
      keep->append(buffer.data(), std::min(n, ERROR_OUTPUT_KEEP_BYTES - keep->size()));
    }
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> exited(asio::posix::stream_descriptor& pidfd) {
  co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

/// Hands `fd` to the reactor; on failure `fd` stays ours and is closed by its owner.
Result<void> attach(asio::posix::stream_descriptor& d, Fd& fd) {
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (ec) return std::unexpected(Error(ec.message()));
  fd.release();
  return {};
}

}  // namespace

asio::awaitable<Result<ProcessExit>> run_process(std::filesystem::path program,
                                                 std::vector<std::string> args) {
  // A cancelled run must still get to kill and reap its child below.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto started = start_child(program, args);
  if (!started) co_return std::unexpected(started.error());
  Child child(started->pid);

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor), err(executor), ended(executor);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0)));
  if (pidfd.get() < 0) co_return std::unexpected(Error(system_text(errno)));
  auto attached = attach(out, started->out);
  if (attached) attached = attach(err, started->err);
  if (attached) attached = attach(ended, pidfd);
  if (!attached) co_return std::unexpected(attached.error());

  ProcessExit result;
  boost::system::error_code failure;
  try {
    co_await (drain(out, nullptr) && drain(err, &result.error_output) && exited(ended));
  } catch (const boost::system::system_error& e) {
    failure = e.code();  // cancelled by the caller, or a stream that could not be read
  }
  if (failure) {
    child.kill_all();
    co_await asio::this_coro::reset_cancellation_state();
    co_await ended.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::as_tuple(asio::use_awaitable));
    child.try_reap();  // when the wait above failed, the child's destructor reaps
    co_return std::unexpected(Error(failure.message()));
  }
  const auto status = child.try_reap();
  if (!status) co_return std::unexpected(Error(system_text(errno)));
  result.code = exit_code_of(*status);
  co_return result;
}
