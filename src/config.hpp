// Settings: the command line, the optional Hjson configuration file and the built-in defaults,
// resolved separately for each setting in that order of precedence.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

inline constexpr std::string_view PROGRAM_NAME = "pourline";
inline constexpr std::string_view PROGRAM_VERSION = "1.3.3";
inline constexpr std::string_view PROGRAM_ABOUT =
    "pourline \xE2\x80\x94 LED queue display driver for the concrete plant";

inline constexpr std::string_view DEFAULT_MANAGER_URL = "http://127.0.0.1:7779/stream";
inline constexpr std::string_view DEFAULT_PANEL_HOST = "192.168.1.50:100";
inline constexpr std::uint16_t DEFAULT_PORT = 7785;
inline constexpr std::string_view DEFAULT_LOG_PATH = "/mixhub/log/pourline.log";

inline constexpr std::array<std::string_view, 3> CONFIG_CANDIDATES = {
    "pourline.hjson", "../conf/pourline.hjson", "/mixhub/conf/pourline.hjson"};
inline constexpr std::array<std::string_view, 6> SENDER_CANDIDATES = {
    "glowsend.exe",
    "glowsend",
    "../glowsend/glowsend.exe",
    "../glowsend/glowsend",
    "/mixhub/glowsend/glowsend.exe",
    "/mixhub/glowsend/glowsend"};
inline constexpr std::string_view SENDER_BARE_NAME = "glowsend";

/// The parsed command line; an absent option is distinct from every value, "" included.
struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> manager_url;
  std::optional<std::string> panel_host;
  std::optional<std::string> glowsend;
  std::optional<std::uint16_t> port;
  std::optional<std::string> log_path;
  friend bool operator==(const Cli&, const Cli&) = default;
};

/// The content of the configuration file; a key that is absent or null leaves its field unset.
struct FileConfig {
  std::optional<std::string> manager_url;
  std::optional<std::string> panel_host;
  std::optional<std::string> glowsend;
  std::optional<std::uint16_t> port;
  std::optional<std::string> log_path;
  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

/// The resolved settings, copied into every task and never changed during a run.
struct Config {
  std::string manager_url{DEFAULT_MANAGER_URL};
  std::string panel_host{DEFAULT_PANEL_HOST};
  std::string glowsend;
  std::uint16_t port = DEFAULT_PORT;
  std::string log_path{DEFAULT_LOG_PATH};
  friend bool operator==(const Config&, const Config&) = default;
};

/// What command-line parsing decided: run with `cli`, or end the process with `exit_code`
/// (help and version on standard output, usage errors on standard error, already written).
struct CliOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};
CliOutcome parse_command_line(int argc, const char* const* argv);

struct Loaded {
  Config config;
  std::optional<std::filesystem::path> path;
};

/// Finds and reads the configuration file and resolves every setting.
Result<Loaded> load(const Cli& cli);
std::optional<std::filesystem::path> resolve_config_path(
    const std::optional<std::string>& explicit_path);
/// "cannot read config file {path}" or "cannot parse config file {path}", with the cause.
Result<FileConfig> load_file_config(const std::filesystem::path& path);
/// Hjson text to `FileConfig`; the error says what is wrong and where (line and column).
std::expected<FileConfig, std::string> parse_file_config(std::string_view text);
Config resolve(const Cli& cli, const FileConfig& file);
/// The configured sender, else the first existing candidate, else the bare name.
std::filesystem::path resolve_glowsend(std::string_view configured);

/// `Config { manager_url: "...", panel_host: "...", glowsend: "...", port: 7785, log_path: "..." }`
/// with a password in the manager URL shown as ***.
std::string debug_string(const Config& config);

/// The URL with the password of its user information replaced by *** (unchanged without one).
std::string redact_url(std::string_view url);
