// The small platform-specific pieces of the process shell: file removal and signal set-up.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "fmt/format.h"
#include "quit.hpp"

RemoveOutcome remove_file_only(const std::filesystem::path& path) {
  // unlink() refuses directories, empty ones included, unlike std::filesystem::remove.
  if (::unlink(path.c_str()) == 0) return {true, false, {}};
  const int code = errno;
  if (code == ENOENT) return {false, true, {}};
  return {false, false, fmt::format("{} (os error {})", std::strerror(code), code)};
}

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}
