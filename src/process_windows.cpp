// Windows child processes: CreateProcessW without a console window, overlapped named pipes read
// through the completion port, the process handle waited on as an object, and a job object that
// takes the sender, and whatever it started, down with it when a run is abandoned.
//
// Only the three standard handles are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a pipe
// end of a run started at the same moment by another thread never leaks into this child. The
// command line is built by the C runtime's quoting rules, so every argument, empty or with spaces,
// arrives as exactly one argument; no shell is involved.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "process.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string system_text(DWORD err) {
  return boost::system::error_code(static_cast<int>(err), boost::system::system_category())
      .message();
}

Error last_error() {
  return Error(system_text(::GetLastError()));
}

/// An owned kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

/// Appends one argument so that the C runtime's parser gives it back unchanged.
void append_argument(std::wstring& command_line, const std::wstring& arg) {
  command_line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line += arg;
    return;
  }
  command_line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      command_line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    command_line += *it;
  }
  command_line += L'"';
}

/// The program name is quoted whole (a path cannot contain a quote); a bare name is then
/// searched for by CreateProcessW in the usual places, the PATH among them.
std::wstring command_line_of(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& a : args) append_argument(line, widen(a));
  return line;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  return sa;
}

struct Pipe {
  Handle read;   // overlapped, ours
  Handle write;  // inheritable, the child's
};

/// Anonymous pipes cannot be read overlapped, so each stream is a uniquely named pipe.
Result<Pipe> make_pipe() {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\pourline-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++serial);
  Handle read(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024,
      0, nullptr));
  if (!read) return std::unexpected(last_error());
  auto sa = inheritable();
  Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return std::unexpected(last_error());
  return Pipe{std::move(read), std::move(write)};
}

/// A job that kills every process in it when its handle is closed.
Result<Handle> make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return std::unexpected(last_error());
  }
  return job;
}

class AttributeList {
 public:
  explicit AttributeList(std::array<HANDLE, 3>& inherited) : inherited_(inherited) {}
  ~AttributeList() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return std::unexpected(last_error());
    }
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited_.data(), sizeof(HANDLE) * inherited_.size(), nullptr,
                                     nullptr)) {
      return std::unexpected(last_error());
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  std::array<HANDLE, 3>& inherited_;
  std::vector<char> storage_;
  bool initialised_ = false;
};

struct Started {
  Handle job;
  Handle process;
  Handle out;
  Handle err;
};

Result<Started> start_child(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto sa = inheritable();
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  OPEN_EXISTING, 0, nullptr));
  if (!null_input) return std::unexpected(last_error());
  auto job = make_job();
  if (!job) return std::unexpected(job.error());

  std::array<HANDLE, 3> inherited = {null_input.get(), out->write.get(), err->write.get()};
  AttributeList attributes(inherited);
  auto list = attributes.build();
  if (!list) return std::unexpected(list.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = *list;

  auto command_line = command_line_of(program, args);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(last_error());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    auto error = last_error();
    ::TerminateProcess(process.get(), 1);
    return std::unexpected(error);
  }
  ::ResumeThread(thread.get());
  // Our copies of the write ends go when `out` and `err` do, so the child's exit ends both streams.
  return Started{std::move(*job), std::move(process), std::move(out->read), std::move(err->read)};
}

/// Reads `pipe` to its end, keeping up to ERROR_OUTPUT_KEEP_BYTES in `keep` when given.
asio::awaitable<void> drain(asio::windows::stream_handle& pipe, std::string* keep) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (keep != nullptr && keep->size() < ERROR_OUTPUT_KEEP_BYTES) {
      keep->append(buffer.data(), std::min(n, ERROR_OUTPUT_KEEP_BYTES - keep->size()));
    }
    // A pipe whose writers are all gone ends with "broken pipe", not with end of file.
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> exited(asio::windows::object_handle& process) {
  co_await process.async_wait(asio::use_awaitable);
}

template <class IoObject>
Result<void> attach(IoObject& io, Handle& handle) {
  boost::system::error_code ec;
  io.assign(handle.get(), ec);
  if (ec) return std::unexpected(Error(ec.message()));
  handle.release();
  return {};
}

}  // namespace

asio::awaitable<Result<ProcessExit>> run_process(std::filesystem::path program,
                                                 std::vector<std::string> args) {
  // A cancelled run must still get to terminate its child below.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto started = start_child(program, args);
  if (!started) co_return std::unexpected(started.error());
  // Closing the job (at the latest when this frame goes) kills whatever still runs in it.
  Handle job = std::move(started->job);

  const auto executor = co_await asio::this_coro::executor;
  asio::windows::stream_handle out(executor), err(executor);
  asio::windows::object_handle ended(executor);
  auto attached = attach(out, started->out);
  if (attached) attached = attach(err, started->err);
  if (attached) attached = attach(ended, started->process);
  if (!attached) co_return std::unexpected(attached.error());

  ProcessExit result;
  boost::system::error_code failure;
  try {
    co_await (drain(out, nullptr) && drain(err, &result.error_output) && exited(ended));
  } catch (const boost::system::system_error& e) {
    failure = e.code();  // cancelled by the caller, or a stream that could not be read
  }
  if (failure) {
    ::TerminateJobObject(job.get(), 1);
    co_await asio::this_coro::reset_cancellation_state();
    co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(Error(failure.message()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(ended.native_handle(), &code)) co_return std::unexpected(last_error());
  result.code = code;
  co_return result;
}
