// Plain-HTTP URLs as the manager stream client needs them: where to connect, what to ask for,
// and the HTTP Basic credentials that a URL may carry in its user information.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

/// A plain-HTTP URL taken apart for one request.
struct HttpUrl {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // "80" when the URL names none
  std::string host_header;
  std::string target;                            // path and query, "/" at least
  std::optional<std::string> basic_credentials;  // "user:password", percent-decoded
};

/// Fails with the reason when `url` is not an absolute http:// URL this client can use.
std::expected<HttpUrl, std::string> parse_http_url(std::string_view url);

/// The value of an "Authorization" header for `credentials` ("user:password").
std::string basic_authorization(std::string_view credentials);
