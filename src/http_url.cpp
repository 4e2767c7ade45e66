/*
 * Splits a plain http URL into what a request needs: host, port, the Host header value, the
 * request target and optional Basic credentials. parse_http_url checks the characters and scheme,
 * cuts the authority at the first "/", "?" or "#", takes userinfo before the last "@" and then
 * host and port. basic_authorization turns the decoded "user:password" into a header value.
 */
#include "http_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace {

char lower(char c) {
  // Goes through unsigned char so bytes above 0x7F never reach tolower as negative values.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool valid_scheme(std::string_view scheme) {
  // "1http" fails here, so the URL is reported as having no scheme.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XY" escapes decoded; a "%" that starts no valid escape stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41b" gives "Ab"; "%4g" and a trailing "%4" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group yields 4 characters; a last group of n bytes emits n+1 and pads with "=":
  // "ab" gives "YWI=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

std::expected<std::string, std::string> parse_port(std::string_view text) {
  // No port, or "host:" with nothing after it, means port 80.
  if (text.empty()) return "80";
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The length check comes first, so stoul never sees more than five digits; "65536" is refused,
  // while "080" is kept as written and later shows in the Host header.
  if (!digits || text.size() > 5 || std::stoul(std::string(text)) > 65535) {
    return std::unexpected(fmt::format("invalid port \"{}\"", text));
  }
  return std::string(text);
}

}  // namespace

std::expected<HttpUrl, std::string> parse_http_url(std::string_view url) {
  if (url.empty()) return std::unexpected("the URL is empty");
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return std::unexpected("the URL contains a space or a control character");
  }
  // The scheme ends at the first ":", so "localhost:8080" is read as scheme "localhost" and
  // refused as unsupported.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) {
    return std::unexpected("the URL has no scheme");
  }
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  if (scheme != "http") {
    return std::unexpected(
        fmt::format("unsupported URL scheme \"{}\" (only plain http is supported)", scheme));
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("the URL has no host");
  rest.remove_prefix(2);

  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = rest.substr(0, authority_end);
  auto tail = rest.substr(authority_end);
  // The fragment is never sent, so it is dropped from the target.
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));

  HttpUrl out;
  // The last "@" splits, so in "a@b@host" the userinfo is "a@b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The user runs to the first ":"; "user@host" gives "user:", and "@host" gives no credentials.
    const auto split = std::min(userinfo.find(':'), userinfo.size());
    const auto password = userinfo.substr(std::min(split + 1, userinfo.size()));
    if (!userinfo.empty()) {
      out.basic_credentials =
          percent_decode(userinfo.substr(0, split)) + ":" + percent_decode(password);
    }
  }

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
    // "[::1]:8080" gives host "::1" and port "8080".
    out.host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected("invalid host");
    port_text = after.empty() ? after : after.substr(1);
  } else {
    const auto port_colon = std::min(authority.find(':'), authority.size());
    out.host = authority.substr(0, port_colon);
    port_text = authority.substr(std::min(port_colon + 1, authority.size()));
  }
  if (out.host.empty()) return std::unexpected("the URL has no host");
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(port.error());
  out.port = *port;

  // Brackets come back for the Host header, which leaves out the port only when it is exactly
  // "80".
  const auto host_part = authority.starts_with('[') ? "[" + out.host + "]" : out.host;
  out.host_header = out.port == "80" ? host_part : host_part + ":" + out.port;
  // Appended piecewise: g++ 12 at -O3 warns falsely about "/" + std::string(tail).
  if (!tail.starts_with('/')) out.target += '/';
  out.target += tail;
  return out;
}

std::string basic_authorization(std::string_view credentials) {
  return "Basic " + base64(credentials);
}
