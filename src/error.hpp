// Errors are values: a message and the chain of causes under it. A layer that passes an error up
// wraps it with a context message of its own, and the wrapped error becomes the first cause.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

struct Error {
  std::string message;
  /// Outermost cause first.
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain)
      : message(std::move(msg)), causes(std::move(chain)) {}

  /// `context` becomes the message; `inner` with its own causes follows as the chain.
  static Error wrap(std::string context, const Error& inner) {
    Error e(std::move(context));
    e.causes.reserve(inner.causes.size() + 1);
    e.causes.push_back(inner.message);
    e.causes.insert(e.causes.end(), inner.causes.begin(), inner.causes.end());
    return e;
  }
  /// `context` with one plain cause text.
  static Error with_cause(std::string context, std::string cause) {
    return Error(std::move(context), {std::move(cause)});
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

/// "message: cause: cause", the form used in log lines, the snapshot and the web page.
std::string render(const Error& e);

/// The report printed when the main sequence ends with an error: "Error: message", then an empty
/// line, "Caused by:" and one indented line per cause (numbered when there are two or more).
std::string top_level_report(const Error& e);
