// A recursive-descent Hjson reader with one method per production.
//
// Hjson decides some things only after looking ahead: a quoteless value is a number, true, false or
// null only when nothing but a comment or a separator follows it on its line, and a root without
// braces is read as an object first and as a single value only when that fails. The parser
// therefore works on indices into the text and moves its cursor explicitly; the cursor carries its
// line and column along, so every value and member gets its position for free.
//
// Where the reference behaviour of Hjson is lenient we follow it (a raw tab in a quoted string,
// no comma or line break needed between members that end in a quote or a comment); where the format
// has no answer we choose the safe one: invalid UTF-8, control characters, unpaired surrogates, an
// unclosed block comment and unbounded nesting are errors.
#include "hjson.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace hjson {
namespace {

template <class T>
using Parsed = std::expected<T, ParseError>;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view LINE_BREAK_IN_STRING =
    "line break in a quoted string (write \\n or use a ''' multi-line string)";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_punctuator(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character that a backslash and `c` stand for in a quoted string; JSON's escapes and \'.
std::optional<char> simple_escape(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether `text` has the shape of a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// For a well-formed number too small or too large for a double: whether it is too small. The
// decimal place of the first significant digit plus the exponent says which.
bool underflows(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const long long place = first < point ? static_cast<long long>(point - first) - 1
                                        : -static_cast<long long>(first - point);
  return place + exponent < 0;
}

// A number as Hjson reads it; none when the text is not one (it is then a quoteless string).
std::optional<Data> read_number(std::string_view text) {
  if (!is_json_number(text)) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc{}) return Data{i};
    std::uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc{}) return Data{u};
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc{}) return Data{d};
  // A number beyond the range of a double is left as text, as Hjson's reference reader does.
  if (!underflows(text)) return std::nullopt;
  return Data{text.starts_with('-') ? -0.0 : 0.0};
}

std::optional<Data> read_literal(std::string_view text) {
  if (text == "true") return Data{true};
  if (text == "false") return Data{false};
  if (text == "null") return Data{nullptr};
  return read_number(text);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Parsed<Value> document(Root root) {
    if (auto bad = check_characters()) return std::unexpected(*bad);
    if (auto r = skip_space(); !r) return std::unexpected(r.error());
    if (peek() == '{') return single_root_value();
    if (peek() == '[') {
      if (root == Root::object) return fail("expected an object at the root, found an array");
      return single_root_value();
    }
    const Cursor start = at_;
    auto object = braceless_object();
    if (object || root == Root::object) return object;
    at_ = start;
    if (auto value = single_root_value()) return value;
    return object;
  }

 private:
  // A byte offset and the position it stands at, kept together so that asking for a position
  // never rescans a line.
  struct Cursor {
    std::size_t pos = 0;
    Position at;
  };

  std::string_view text_;
  Cursor at_;
  std::size_t depth_ = 0;

  // Low level: the cursor, positions and errors.

  bool at_end() const { return at_.pos >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return at_.pos + ahead < text_.size() ? text_[at_.pos + ahead] : '\0';
  }
  bool looking_at(std::string_view s) const { return text_.substr(at_.pos).starts_with(s); }

  void move(Cursor& c, std::size_t to) const {
    for (; c.pos < to; ++c.pos) {
      if (text_[c.pos] == '\n') {
        c.at = {c.at.line + 1, 1};
      } else if (!is_continuation(text_[c.pos])) {
        ++c.at.column;
      }
    }
  }
  void advance(std::size_t n = 1) { move(at_, std::min(at_.pos + n, text_.size())); }

  Position position() const { return at_.at; }

  std::unexpected<ParseError> fail_at(const Cursor& c, std::string message) const {
    return std::unexpected(ParseError{std::move(message), c.at});
  }
  std::unexpected<ParseError> fail(std::string message) const {
    return fail_at(at_, std::move(message));
  }

  // The character under the cursor, fit for a message.
  std::string current() const {
    const std::size_t n = std::max<std::size_t>(utf8_length(text_, at_.pos), 1);
    return printable(text_.substr(at_.pos, n));
  }
  // The character under the cursor for a message: "`x`" or "the end of the input".
  std::string found() const {
    return at_end() ? "the end of the input" : fmt::format("`{}`", current());
  }

  // The whole text is checked once up front, so that every later step may assume well-formed
  // UTF-8 without control characters other than tab and the line ends.
  std::optional<ParseError> check_characters() const {
    for (std::size_t i = 0; i < text_.size();) {
      const std::size_t n = utf8_length(text_, i);
      const auto b = static_cast<unsigned char>(text_[i]);
      if (n == 0 || (b < 0x20 && !is_space(text_[i]))) {
        Cursor c;
        move(c, i);
        const std::string what = n == 0 ? fmt::format("invalid UTF-8 byte 0x{:02X}", b)
                                        : fmt::format("control character U+{:04X}", b);
        return ParseError{what + " is not allowed", c.at};
      }
      i += n;
    }
    return std::nullopt;
  }

  // Whitespace and comments: `#` and `//` to the end of the line, `/* */` anywhere.
  Parsed<void> skip_space() {
    while (!at_end()) {
      if (is_space(peek())) {
        advance();
      } else if (peek() == '#' || looking_at("//")) {
        const std::size_t eol = text_.find('\n', at_.pos);
        advance((eol == std::string_view::npos ? text_.size() : eol) - at_.pos);
      } else if (looking_at("/*")) {
        const Cursor open = at_;
        const std::size_t close = text_.find("*/", at_.pos + 2);
        if (close == std::string_view::npos) return fail_at(open, "comment is never closed");
        advance(close + 2 - at_.pos);
      } else {
        break;
      }
    }
    return {};
  }

  Parsed<Value> single_root_value() {
    auto v = value();
    if (!v) return v;
    if (auto r = skip_space(); !r) return std::unexpected(r.error());
    if (!at_end()) return fail(fmt::format("unexpected {} after the end of the document", found()));
    return v;
  }

  // Values.

  Parsed<Value> value() {
    if (auto r = skip_space(); !r) return std::unexpected(r.error());
    const Position start = position();
    const char c = peek();
    if (!at_end() && (c == '{' || c == '[')) return nested(c);
    if (at_end() || is_punctuator(c)) {
      return fail(fmt::format("expected a value, found {}", found()));
    }
    if (looking_at("'''")) return string_value(&Parser::multiline_string, start);
    if (c == '"' || c == '\'') return string_value(&Parser::quoted_string, start);
    return quoteless_value();
  }

  Parsed<Value> nested(char open) {
    if (depth_ == MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
    ++depth_;
    auto v = open == '{' ? braced_object() : array();
    --depth_;
    return v;
  }

  Parsed<Value> string_value(Parsed<std::string> (Parser::*read)(), Position start) {
    auto s = (this->*read)();
    if (!s) return std::unexpected(s.error());
    return Value{std::move(*s), start};
  }

  // Objects.

  Parsed<Value> braced_object() {
    const Cursor open = at_;
    advance();
    auto m = members(&open);
    if (!m) return std::unexpected(m.error());
    return Value{std::move(*m), open.at};
  }

  Parsed<Value> braceless_object() {
    const Position start = position();
    auto m = members(nullptr);
    if (!m) return std::unexpected(m.error());
    return Value{std::move(*m), start};
  }

  // The members up to the closing brace, or up to the end of the text when `open` is null. Commas
  // between members are optional and a trailing comma is allowed.
  Parsed<Object> members(const Cursor* open) {
    Object object;
    if (auto r = skip_space(); !r) return std::unexpected(r.error());
    for (;;) {
      if (open && peek() == '}') {
        advance();
        return object;
      }
      if (at_end()) {
        if (!open) return object;
        return fail_at(*open, "object is never closed (missing `}`)");
      }
      auto m = member();
      if (!m) return std::unexpected(m.error());
      object.push_back(std::move(*m));
      if (auto r = skip_space(); !r) return std::unexpected(r.error());
      if (peek() == ',') {
        advance();
        if (auto r = skip_space(); !r) return std::unexpected(r.error());
      }
    }
  }

  Parsed<Member> member() {
    const Position start = position();
    auto k = key();
    if (!k) return std::unexpected(k.error());
    if (auto r = skip_space(); !r) return std::unexpected(r.error());
    if (peek() != ':') {
      return fail(fmt::format("expected `:` after the key `{}`, found {}", printable(*k), found()));
    }
    advance();
    auto v = value();
    if (!v) return std::unexpected(v.error());
    return Member{std::move(*k), start, std::move(*v)};
  }

  Parsed<std::string> key() {
    const char c = peek();
    if (looking_at("'''")) return fail("a multi-line string cannot be a key");
    if (c == '"' || c == '\'') return quoted_string();
    if (c == ':') return fail("expected a key, found `:` (write \"\" for an empty key)");
    if (is_punctuator(c)) return fail(fmt::format("expected a key, found {}", found()));
    return quoteless_key();
  }

  // A quoteless key runs to the colon; whitespace may only stand between the key and the colon.
  Parsed<std::string> quoteless_key() {
    const std::size_t begin = at_.pos;
    std::optional<Cursor> space;
    while (peek() != ':') {
      const char c = peek();
      if (at_end()) {
        const std::string_view k = text_.substr(begin, (space ? space->pos : at_.pos) - begin);
        return fail(fmt::format("expected `:` after the key `{}`, found the end of the input",
                                printable(k)));
      }
      if (is_punctuator(c)) {
        return fail(
            fmt::format("unexpected {} in a key (put a key with {{}}[],: in quotes)", found()));
      }
      if (is_space(c)) {
        if (!space) space = at_;
      } else if (space) {
        return fail_at(*space, "whitespace in a key (put the key in quotes)");
      }
      advance();
    }
    return std::string(text_.substr(begin, (space ? space->pos : at_.pos) - begin));
  }

  // Arrays. Commas between values are optional and a trailing comma is allowed.

  Parsed<Value> array() {
    const Cursor open = at_;
    advance();
    Array array;
    if (auto r = skip_space(); !r) return std::unexpected(r.error());
    for (;;) {
      if (peek() == ']') {
        advance();
        return Value{std::move(array), open.at};
      }
      if (at_end()) return fail_at(open, "array is never closed (missing `]`)");
      auto v = value();
      if (!v) return v;
      array.push_back(std::move(*v));
      if (auto r = skip_space(); !r) return std::unexpected(r.error());
      if (peek() == ',') {
        advance();
        if (auto r = skip_space(); !r) return std::unexpected(r.error());
      }
    }
  }

  // Strings.

  Parsed<std::string> quoted_string() {
    const Cursor open = at_;
    const char quote = peek();
    advance();
    std::string out;
    for (;;) {
      const char c = peek();
      if (at_end()) return fail_at(open, "string is never closed");
      if (c == quote) {
        advance();
        return out;
      }
      if (c == '\n' || c == '\r') {
        return fail(std::string(LINE_BREAK_IN_STRING));
      }
      if (c == '\\') {
        if (auto r = escape(out); !r) return std::unexpected(r.error());
      } else {
        out += c;
        advance();
      }
    }
  }

  Parsed<void> escape(std::string& out) {
    const Cursor backslash = at_;
    advance();
    const char c = peek();
    if (c == 'u') return unicode_escape(backslash, out);
    if (at_end()) return fail_at(backslash, "string is never closed");
    if (c == '\n' || c == '\r') return fail(std::string(LINE_BREAK_IN_STRING));
    const auto unescaped = simple_escape(c);
    if (!unescaped) return fail_at(backslash, fmt::format("invalid escape `\\{}`", current()));
    out += *unescaped;
    advance();
    return {};
  }

  // Four hex digits after "\u" at the cursor; the cursor moves past them.
  Parsed<std::uint32_t> hex4(const Cursor& backslash) {
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const char c = peek(k);
      const int digit = is_digit(c)            ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return fail_at(backslash, "invalid \\u escape (four hexadecimal digits expected)");
      }
      v = v * 16 + static_cast<std::uint32_t>(digit);
    }
    advance(5);
    return v;
  }

  // A \uXXXX escape; characters beyond the Basic Multilingual Plane come as a surrogate pair.
  Parsed<void> unicode_escape(const Cursor& backslash, std::string& out) {
    auto high = hex4(backslash);
    if (!high) return std::unexpected(high.error());
    std::uint32_t cp = *high;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(backslash, "unpaired UTF-16 surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const Cursor second = at_;
      if (!looking_at("\\u")) return fail_at(backslash, "unpaired UTF-16 surrogate");
      advance();
      auto low = hex4(second);
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return fail_at(backslash, "unpaired UTF-16 surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // '''...''': the rest of the opening line is ignored when blank; on every following line as
  // much whitespace as stood before the opening quotes is dropped; the last line break before
  // the closing quotes is dropped; carriage returns are dropped so that CRLF files read the same.
  Parsed<std::string> multiline_string() {
    const Cursor open = at_;
    const std::size_t indent = open.at.column - 1;
    advance(3);
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
    if (peek() == '\n') {
      advance();
      skip_indent(indent);
    }
    std::string out;
    for (;;) {
      if (at_end()) return fail_at(open, "multi-line string is never closed");
      if (looking_at("'''")) {
        advance(3);
        if (out.ends_with('\n')) out.pop_back();
        return out;
      }
      const char c = peek();
      advance();
      if (c == '\n') {
        out += '\n';
        skip_indent(indent);
      } else if (c != '\r') {
        out += c;
      }
    }
  }

  void skip_indent(std::size_t indent) {
    for (; indent > 0 && (peek() == ' ' || peek() == '\t' || peek() == '\r'); --indent) advance();
  }

  // A quoteless string runs to the end of its line. Where a comma, a closing bracket or a comment
  // could first end a value, what came before is tried as a literal ("3 times" stays text). No
  // later stop needs a try: a literal never contains the character that stopped the first one.
  Parsed<Value> quoteless_value() {
    const Position start = position();
    const std::size_t begin = at_.pos;
    std::size_t i = begin;
    while (i < text_.size() && !ends_literal(i)) ++i;
    const std::string_view head = trim_right(text_.substr(begin, i - begin));
    if (auto literal = read_literal(head)) {
      advance(i - begin);
      return Value{std::move(*literal), start};
    }
    i = std::min(text_.find_first_of("\r\n", i), text_.size());
    advance(i - begin);
    return Value{std::string(trim_right(text_.substr(begin, i - begin))), start};
  }

  bool ends_literal(std::size_t i) const {
    const char c = text_[i];
    const char next = i + 1 < text_.size() ? text_[i + 1] : '\0';
    return c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']' || c == '#' ||
           (c == '/' && (next == '/' || next == '*'));
  }
};

}  // namespace

std::string to_string(Position position) {
  return fmt::format("line {}, column {}", position.line, position.column);
}

std::string ParseError::to_string() const {
  return fmt::format("{} at {}", message, hjson::to_string(position));
}

std::string_view kind_name(const Value& value) {
  constexpr std::string_view names[] = {
      "null",     "a boolean", "an integer", "an integer", "a floating-point number",
      "a string", "an array",  "an object"};
  static_assert(std::size(names) == std::variant_size_v<Data>);
  return names[value.data.index()];
}

const Member* first_duplicate(const Object& object) {
  std::unordered_set<std::string_view> seen;
  for (const Member& m : object) {
    if (!seen.insert(m.key).second) return &m;
  }
  return nullptr;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<Value, ParseError> parse(std::string_view text, Root root) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  return Parser(text).document(root);
}

boost::json::value to_json(const Value& value) {
  struct ToJson {
    boost::json::value operator()(std::nullptr_t) const { return nullptr; }
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(std::int64_t i) const { return i; }
    boost::json::value operator()(std::uint64_t u) const { return u; }
    boost::json::value operator()(double d) const { return d; }
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(const Array& a) const {
      boost::json::array out;
      out.reserve(a.size());
      for (const Value& v : a) out.push_back(to_json(v));
      return out;
    }
    boost::json::value operator()(const Object& o) const {
      boost::json::object out;
      for (const Member& m : o) out.insert_or_assign(m.key, to_json(m.value));
      return out;
    }
  };
  return std::visit(ToJson{}, value.data);
}

}  // namespace hjson
