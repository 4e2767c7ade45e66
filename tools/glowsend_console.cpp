// glowsend-console: a stand-in for the LED panel sender, for demonstrations and tests.
//
// It takes the sender's command line (panel host, line number 1 to 4, line text), stores the line
// in a small state file and exits 0, so pourline believes the line reached the panel. It never
// opens a network connection.
//
// What a person sees. pourline captures and discards a sender's standard output and error, so the
// stand-in shows the panel in two other places:
//   - the state file, "glowsend-panel.txt" in the directory the stand-in was started from (the
//     directory part of its argv[0], e.g. the demo directory when pourline finds it as
//     ./glowsend), or the path in GLOWSEND_CONSOLE_STATE. It holds the four panel lines, one per
//     text line, and is replaced atomically, so `watch -n 1 cat glowsend-panel.txt` (or
//     `Get-Content -Wait` on Windows) in a second terminal shows the panel as it changes;
//   - the controlling terminal (/dev/tty), where it draws the panel in a frame each time line 4
//     arrives, i.e. once per page, between pourline's own log lines. GLOWSEND_CONSOLE_TTY=0
//     turns this off (tests do). Without a terminal (a service, or Windows, where pourline starts
//     the sender without a console) only the state file is written.
// Texts are shown as printable ASCII only (anything else becomes "?") and cut to the panel's
// 32 columns, so that no text from the queue can drive the terminal.
//
// Failing on purpose: GLOWSEND_CONSOLE_MODE=fail makes it refuse the line (a reason on standard
// error, exit code 1); GLOWSEND_CONSOLE_MODE=hang makes it wait until it is killed. With
// GLOWSEND_CONSOLE_LINE=n only line n is affected.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PANEL_COLUMNS = 32;
constexpr std::size_t PANEL_LINES = 4;
constexpr std::string_view STATE_FILE_NAME = "glowsend-panel.txt";
#ifdef _WIN32
constexpr const char* TERMINAL = "CONOUT$";
#else
constexpr const char* TERMINAL = "/dev/tty";
#endif

using Panel = std::array<std::string, PANEL_LINES>;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

/// Printable ASCII only, at most one panel width.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == PANEL_COLUMNS) break;
    out.push_back(c >= 0x20 && c <= 0x7E ? c : '?');
  }
  return out;
}

std::optional<std::size_t> parse_line_number(std::string_view text) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '0' + static_cast<int>(PANEL_LINES)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(text[0] - '0');
}

fs::path state_path(const char* argv0) {
  if (auto configured = env("GLOWSEND_CONSOLE_STATE"); !configured.empty()) return configured;
  return fs::path(argv0).parent_path() / STATE_FILE_NAME;
}

Panel read_panel(const fs::path& path) {
  Panel panel;
  std::ifstream in(path, std::ios::binary);
  for (auto& line : panel) {
    if (!std::getline(in, line)) break;
    line = shown(line);
  }
  return panel;
}

/// Writes a fresh file and renames it over the old one, so readers never see half a panel.
bool write_panel(const fs::path& path, const Panel& panel) {
  auto temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const auto& line : panel) out << line << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

std::string frame(std::string_view host, const Panel& panel) {
  const std::string border = "+" + std::string(PANEL_COLUMNS, '-') + "+\n";
  std::string out = fmt::format("\n glowsend-console  {}  {:%H:%M:%S}\n", shown(host),
                                fmt::localtime(std::time(nullptr)));
  out += border;
  for (const auto& line : panel) out += fmt::format("|{:<{}}|\n", line, PANEL_COLUMNS);
  out += border;
  return out;
}

void draw_on_terminal(std::string_view text) {
  if (env("GLOWSEND_CONSOLE_TTY") == "0") return;
#ifdef SIGTTOU
  // pourline starts the sender in a process group of its own, which is not the terminal's
  // foreground group; with "stty tostop" a write would stop us instead of drawing.
  std::signal(SIGTTOU, SIG_IGN);
#endif
  if (std::FILE* terminal = std::fopen(TERMINAL, "w")) {
    std::fwrite(text.data(), 1, text.size(), terminal);
    std::fclose(terminal);
  }
}

/// Fails or hangs when told to for this line; returns only when the line is to be accepted.
int misbehave_if_told(std::string_view host, std::size_t line) {
  const auto mode = env("GLOWSEND_CONSOLE_MODE");
  const auto only = env("GLOWSEND_CONSOLE_LINE");
  if (mode.empty() || mode == "ok") return 0;
  if (!only.empty() && only != std::to_string(line)) return 0;
  if (mode == "fail") {
    fmt::print(stderr, "panel {} refused line {} (GLOWSEND_CONSOLE_MODE=fail)\n", shown(host),
               line);
    return 1;
  }
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  fmt::print(stderr, "unknown GLOWSEND_CONSOLE_MODE \"{}\"; use ok, fail or hang\n", shown(mode));
  return 2;
}

constexpr std::string_view USAGE =
    "usage: glowsend-console HOST LINE TEXT\n"
    "Stands in for the LED panel sender: stores TEXT as panel line LINE (1 to 4) in\n"
    "glowsend-panel.txt beside itself (or GLOWSEND_CONSOLE_STATE) and draws the panel on the\n"
    "terminal after line 4 (GLOWSEND_CONSOLE_TTY=0: do not). HOST is only shown.\n"
    "GLOWSEND_CONSOLE_MODE=fail|hang makes it refuse the line or wait until killed,\n"
    "GLOWSEND_CONSOLE_LINE=n only for line n.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "{}", USAGE);
    return 2;
  }
  const std::string_view host = argv[1];
  const auto line = parse_line_number(argv[2]);
  if (!line) {
    fmt::print(stderr, "line number must be 1 to {}, got \"{}\"\n{}", PANEL_LINES, shown(argv[2]),
               USAGE);
    return 2;
  }
  if (const int refused = misbehave_if_told(host, *line); refused != 0) return refused;

  const auto path = state_path(argv[0]);
  auto panel = read_panel(path);
  panel[*line - 1] = shown(argv[3]);
  if (!write_panel(path, panel)) {
    fmt::print(stderr, "cannot write the panel state file {}\n", path.string());
    return 1;
  }
  if (*line == PANEL_LINES) draw_on_terminal(frame(host, panel));
  return 0;
}
