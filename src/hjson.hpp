// The Hjson reader: Hjson text to a generic value tree.
//
// The tree keeps what a caller needs to explain a problem in the user's own file: every value and
// every object member carries the line and column where it starts, and objects keep their members
// in document order with repeated keys left in place, so that a caller decides what a duplicate
// means. Positions count lines from 1 and columns from 1 in characters (not bytes), as an editor
// shows them.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hjson {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

/// "line L, column C".
std::string to_string(Position position);

struct Member;
struct Value;
using Array = std::vector<Value>;
/// Members in document order; a key given twice appears twice.
using Object = std::vector<Member>;

/// Integers that fit stay exact (`std::int64_t`, else `std::uint64_t`); other numbers are doubles.
using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                          Array, Object>;

struct Value {
  Data data;
  /// Where the value's first character stands.
  Position position;
};

struct Member {
  std::string key;
  /// Where the key's first character (its opening quote, if quoted) stands.
  Position position;
  Value value;
};

/// "a string", "an integer", "a number", "an object", ... for messages about a wrong type.
std::string_view kind_name(const Value& value);

/// The second occurrence of the first key that appears twice, or null when every key is unique.
const Member* first_duplicate(const Object& object);

/// A key or text as it may be shown inside backticks in a message: control characters escaped.
std::string printable(std::string_view text);

struct ParseError {
  /// What is wrong, without the position.
  std::string message;
  Position position;
  /// "{message} at line L, column C".
  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

/// What the document's root may be.
enum class Root {
  /// Any value; a root object may leave out its braces.
  any,
  /// Only an object, with or without its braces; the error then speaks about the object.
  object,
};

/// Deeper nesting of arrays and objects than this is refused rather than risking the stack.
inline constexpr std::size_t MAX_DEPTH = 512;

/// Reads a whole document. The text must be UTF-8; one leading byte order mark is skipped.
std::expected<Value, ParseError> parse(std::string_view text, Root root = Root::any);

/// The same value as JSON; where a key is repeated, the last value wins (at the first's place).
boost::json::value to_json(const Value& value);

}  // namespace hjson
