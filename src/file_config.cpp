// The configuration file's content: an Hjson object with at most the five keys of `FileConfig`.
// Anything the file says that the program would otherwise silently ignore (a misspelt key, a key
// given twice, a value of the wrong type) is an error that names the key and where it stands.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <unordered_set>
#include <variant>

#include "config.hpp"
#include "hjson.hpp"

namespace {

using TextField = std::optional<std::string> FileConfig::*;
using PortField = std::optional<std::uint16_t> FileConfig::*;

struct Key {
  std::string_view name;
  std::variant<TextField, PortField> field;
};

constexpr std::array<Key, 5> KEYS = {{
    {"manager_url", &FileConfig::manager_url},
    {"panel_host", &FileConfig::panel_host},
    {"glowsend", &FileConfig::glowsend},
    {"port", &FileConfig::port},
    {"log_path", &FileConfig::log_path},
}};

const Key* find_key(std::string_view name) {
  for (const Key& k : KEYS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string key_list() {
  std::string out;
  for (const Key& k : KEYS) out += (out.empty() ? "" : ", ") + std::string(k.name);
  return out;
}

// What the file has where something else was expected: an integer by its value, else its kind.
std::string found(const hjson::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.data)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value.data)) return std::to_string(*u);
  return std::string(hjson::kind_name(value));
}

std::string invalid_value(const hjson::Member& m, std::string_view expected,
                          std::string_view hint = "") {
  return fmt::format("invalid value for `{}` at {}: expected {}, found {}{}", m.key,
                     hjson::to_string(m.value.position), expected, found(m.value), hint);
}

bool is_number_or_boolean(const hjson::Value& value) {
  return !std::holds_alternative<std::string>(value.data) &&
         !std::holds_alternative<hjson::Array>(value.data) &&
         !std::holds_alternative<hjson::Object>(value.data);
}

std::optional<std::uint16_t> as_port(const hjson::Value& value) {
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  if (const auto* i = std::get_if<std::int64_t>(&value.data); i && *i >= 0 && *i <= max) {
    return static_cast<std::uint16_t>(*i);
  }
  return std::nullopt;
}

// Stores one member's value in its field; a null value leaves the field unset.
std::expected<void, std::string> assign(FileConfig& config, const Key& key,
                                        const hjson::Member& m) {
  if (std::holds_alternative<std::nullptr_t>(m.value.data)) return {};
  if (const auto* text = std::get_if<TextField>(&key.field)) {
    const auto* s = std::get_if<std::string>(&m.value.data);
    if (!s) {
      const bool quotable = is_number_or_boolean(m.value);
      return std::unexpected(
          invalid_value(m, "a string", quotable ? " (put it in quotes to use it as text)" : ""));
    }
    config.*(*text) = *s;
    return {};
  }
  const auto port = as_port(m.value);
  if (!port) return std::unexpected(invalid_value(m, "an integer from 0 to 65535"));
  config.*std::get<PortField>(key.field) = *port;
  return {};
}

}  // namespace

std::expected<FileConfig, std::string> parse_file_config(std::string_view text) {
  auto document = hjson::parse(text, hjson::Root::object);
  if (!document) return std::unexpected(document.error().to_string());
  FileConfig config;
  std::unordered_set<std::string_view> seen;
  for (const hjson::Member& m : std::get<hjson::Object>(document->data)) {
    const Key* key = find_key(m.key);
    if (!key) {
      return std::unexpected(fmt::format("unknown key `{}` at {} (expected one of {})",
                                         hjson::printable(m.key), hjson::to_string(m.position),
                                         key_list()));
    }
    if (!seen.insert(key->name).second) {
      return std::unexpected(
          fmt::format("duplicate key `{}` at {}", m.key, hjson::to_string(m.position)));
    }
    if (auto r = assign(config, *key, m); !r) return std::unexpected(r.error());
  }
  return config;
}
