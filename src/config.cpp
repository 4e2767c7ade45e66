/*
 * Turns the command line and an optional Hjson file into one Config. parse_command_line records
 * which options were actually given; load finds the file (the explicit path, else the first
 * existing candidate), reads it, checks it as UTF-8 and parses it; resolve then takes each setting
 * from the command line, else the file, else the default. A file that is named but cannot be read
 * fails the whole load, while finding no file leaves every file setting unset. The remaining
 * helpers locate the sender binary and render the settings for the log with escaped text and a
 * masked URL password.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

/// Only plain decimal digits: CLI11 on its own would take "0x10" as 16 and "" as absent.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // More than five digits can never be a port, and the check also keeps `value` from overflowing:
  // at most 99999 reaches the range test below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // A longer form must encode a value that needs that many bytes: E0 80 80 decodes to 0 and is
    // rejected. Surrogates D800..DFFF are refused as well.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return std::unexpected(Error(os_error_text(errno)));
  std::string text;
  char buf[8192];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // A short read ends the loop on end of file and on error alike; ferror below tells the two
    // apart. An empty file gives an empty string.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int code = errno;
  std::fclose(f);
  if (failed) return std::unexpected(Error(os_error_text(code)));
  return text;
}

bool is_existing_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The first present value wins, so an empty string given on the command line still overrides the
// file.
template <class T>
T pick(const std::optional<T>& cli, const std::optional<T>& file, T fallback) {
  if (cli) return *cli;
  if (file) return *file;
  return fallback;
}

// Appends one character of a debug-rendered text value.
void append_escaped(std::string& out, char32_t cp, std::string_view raw) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  } else {
    out += raw;
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone. A multi-byte slice that is cut short or invalid
    // becomes one replacement mark, and the scan moves on by a single byte, so the bytes after it
    // are judged again.
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > 1 && (i + len > s.size() || !is_valid_utf8(s.substr(i, len)))) {
      out += "\xEF\xBF\xBD";  // a byte that is no character is shown as the replacement mark
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: for length 2, 0xFF >> 3 = 0x1F; for length
    // 4, 0xFF >> 5 = 0x07.
    char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    append_escaped(out, cp, s.substr(i, len));
    i += len;
  }
  return out + "\"";
}

}  // namespace

CliOutcome parse_command_line(int argc, const char* const* argv) {
  CLI::App app{std::string(PROGRAM_ABOUT), std::string(PROGRAM_NAME)};
  app.set_help_flag();  // added again after the options, so that the help lists it last
  // Giving any option twice is a parse error rather than a silent choice of one of the values.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::string config, manager_url, panel_host, glowsend, port, log_path;
  auto* o_config = app.add_option(
      "-c,--config", config,
      "Path to the hjson config file; omit to search the known locations (`pourline.hjson`, "
      "`../conf/`, `/mixhub/conf/`)");
  o_config->type_name("FILE");
  auto* o_url =
      app.add_option("--manager-url", manager_url,
                     fmt::format("Manager SSE feed URL [default: {}]", DEFAULT_MANAGER_URL));
  o_url->type_name("MANAGER_URL");
  auto* o_host = app.add_option(
      "--panel-host", panel_host,
      fmt::format("Panel address as `host` or `host:port` [default: {}]", DEFAULT_PANEL_HOST));
  o_host->type_name("PANEL_HOST");
  auto* o_glowsend = app.add_option("--glowsend", glowsend,
                                    "Path to the `glowsend` sender binary; leave empty to search "
                                    "the known install locations and fall back to PATH");
  o_glowsend->type_name("GLOWSEND");
  auto* o_port =
      app.add_option("--port", port, fmt::format("Web server port [default: {}]", DEFAULT_PORT));
  o_port->type_name("PORT");
  o_port->check(CLI::Validator(
      [](std::string& v) {
        return parse_port(v)
                   ? std::string()
                   : fmt::format("invalid port '{}': expected a decimal integer from 0 to 65535",
                                 v);
      },
      "", "PORT"));
  auto* o_log = app.add_option(
      "--log-path", log_path,
      fmt::format("Log file path, `-` for stderr only [default: {}]", DEFAULT_LOG_PATH));
  o_log->type_name("LOG_PATH");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION),
                       "Print version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints help, version or the message with a usage hint
    // Help and version end with status 0; every other parse error ends with status 2.
    return {std::nullopt, code == 0 ? 0 : 2};
  }

  Cli cli;
  // An option counts as absent only when it was not given at all: `--panel-host ""` yields an
  // empty string, not nullopt.
  auto take = [](CLI::Option* opt, std::string& value) -> std::optional<std::string> {
    if (opt->count() == 0) return std::nullopt;
    return std::move(value);
  };
  cli.config = take(o_config, config);
  cli.manager_url = take(o_url, manager_url);
  cli.panel_host = take(o_host, panel_host);
  cli.glowsend = take(o_glowsend, glowsend);
  // The validator has already rejected any text that parse_port refuses, so a given port yields a
  // value here.
  if (o_port->count() > 0) cli.port = parse_port(port);
  cli.log_path = take(o_log, log_path);
  return {cli, 0};
}

std::optional<std::filesystem::path> resolve_config_path(
    const std::optional<std::string>& explicit_path) {
  // An explicit path is returned without checking that it exists, so a missing named file shows up
  // as a read error in load_file_config.
  if (explicit_path) return std::filesystem::path(*explicit_path);
  for (auto candidate : CONFIG_CANDIDATES) {
    std::filesystem::path p{std::string(candidate)};
    if (is_existing_file(p)) return p;
  }
  return std::nullopt;
}

Result<FileConfig> load_file_config(const std::filesystem::path& path) {
  const auto shown = path.string();
  auto text = read_whole_file(path);
  if (!text)
    return std::unexpected(
        Error::wrap(fmt::format("cannot read config file {}", shown), text.error()));
  // The bytes are checked before parsing, so invalid UTF-8 is reported as a read error, not a
  // parse error.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(Error::with_cause(fmt::format("cannot read config file {}", shown),
                                             "stream did not contain valid UTF-8"));
  }
  auto parsed = parse_file_config(*text);
  if (!parsed) {
    return std::unexpected(
        Error::with_cause(fmt::format("cannot parse config file {}", shown), parsed.error()));
  }
  return *parsed;
}

Config resolve(const Cli& cli, const FileConfig& file) {
  Config c;
  c.manager_url = pick(cli.manager_url, file.manager_url, std::string(DEFAULT_MANAGER_URL));
  c.panel_host = pick(cli.panel_host, file.panel_host, std::string(DEFAULT_PANEL_HOST));
  c.glowsend = pick(cli.glowsend, file.glowsend, std::string());
  c.port = pick(cli.port, file.port, DEFAULT_PORT);
  c.log_path = pick(cli.log_path, file.log_path, std::string(DEFAULT_LOG_PATH));
  return c;
}

Result<Loaded> load(const Cli& cli) {
  Loaded out;
  out.path = resolve_config_path(cli.config);
  FileConfig file;
  if (out.path) {
    auto read = load_file_config(*out.path);
    if (!read) return std::unexpected(read.error());
    file = std::move(*read);
  }
  out.config = resolve(cli, file);
  return out;
}

std::filesystem::path resolve_glowsend(std::string_view configured) {
  // A configured path is used as given, whether or not a file exists there.
  if (!configured.empty()) return std::filesystem::path(std::string(configured));
  for (auto candidate : SENDER_CANDIDATES) {
    std::filesystem::path p{std::string(candidate)};
    // A file found in the working directory is started as that file: a bare name would send
    // the start through the PATH search, which on POSIX does not look in the working directory.
    if (is_existing_file(p)) return p.has_parent_path() ? p : std::filesystem::path(".") / p;
  }
  // With no candidate found, the bare name is left to the PATH search when the sender is started.
  return std::filesystem::path(std::string(SENDER_BARE_NAME));
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto host_part =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // User information without a colon has no password and is returned unchanged.
  const auto colon = host_part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority + colon + 1));
  out += "***";
  out += url.substr(authority + at);
  return out;
}

std::string debug_string(const Config& c) {
  // Only the manager URL is redacted; the other strings are quoted and escaped as they stand.
  return fmt::format(
      "Config {{ manager_url: {}, panel_host: {}, glowsend: {}, port: {}, log_path: {} }}",
      debug_quoted(redact_url(c.manager_url)), debug_quoted(c.panel_host), debug_quoted(c.glowsend),
      c.port, debug_quoted(c.log_path));
}
