// Child processes, the one place that knows how the platform starts a program. The panel sender
// is the only program pourline starts, so this offers exactly what a sender run needs: start by
// path or bare name, standard input from the null device, both output streams read to their end,
// and termination whenever the caller stops waiting. The body lives in process_posix.cpp and
// process_windows.cpp, chosen by the build.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

/// Bytes of standard error kept for the failure message; the rest is read and dropped so that a
/// chatty child can neither block on a full pipe nor grow our memory.
inline constexpr std::size_t ERROR_OUTPUT_KEEP_BYTES = 64 * 1024;

/// How a child that ran to its end finished.
struct ProcessExit {
  /// The exit code as the platform reports it. On Windows the 32-bit process exit code. On POSIX
  /// the exit status 0..255, or, for a child killed by a signal (which has no exit code),
  /// 0x80000000 | signal number: a crash code with bit 31 set, like the ones Windows reports.
  std::uint32_t code = 0;
  /// The first `ERROR_OUTPUT_KEEP_BYTES` bytes of standard error, undecoded.
  std::string error_output;
};

/// Starts `program` with `args` (each passed as exactly one argument, no shell involved) and
/// completes once it has exited and both of its output streams have reached their end; standard
/// output is read and discarded. A bare name is looked up the platform's usual way (the PATH).
/// The environment is inherited and no working directory is set.
///
/// Fails with the system's error text when the program cannot be started or its streams or exit
/// cannot be read. Cancelling the wait (e.g. losing an `||` race) terminates the child and reaps
/// it before the operation completes; destroying a suspended run does the same synchronously.
boost::asio::awaitable<Result<ProcessExit>> run_process(std::filesystem::path program,
                                                        std::vector<std::string> args);
