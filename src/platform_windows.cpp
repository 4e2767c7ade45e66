// The small platform-specific pieces of the process shell: file removal and signal set-up.
#include <windows.h>

#include <string>

#include "fmt/format.h"
#include "quit.hpp"

namespace {

std::string system_message(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n ? std::string(text, n) : std::string("unknown error");
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return fmt::format("{} (os error {})", out, code);
}

}  // namespace

RemoveOutcome remove_file_only(const std::filesystem::path& path) {
  // DeleteFileW refuses directories, empty ones included, unlike std::filesystem::remove.
  if (DeleteFileW(path.c_str())) return {true, false, {}};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {false, true, {}};
  return {false, false, system_message(code)};
}

void ignore_broken_pipes() {}  // Windows raises no signal for a closed pipe
