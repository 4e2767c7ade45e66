// Typed reading of the manager's feed documents on top of Boost.JSON's generic values. The
// reader's failure texts ("missing field `id`", "invalid type: null, expected a string") are our
// own and part of what operators see in the log and on the web page, so they are built here
// rather than taken from any library. Records are read only in their object form: a record given
// as a JSON array is refused like any other wrong type, since no manager sends that form.
#include "feed.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string_view>

namespace json = boost::json;

namespace {

constexpr std::string_view BOARD_CONTEXT = "parsing board feed";
constexpr std::string_view INTERIM_CONTEXT = "parsing interim feed";
constexpr std::string_view UNRECOGNIZED_SHAPE =
    "unrecognized manager feed shape (no 'queue' or 'data' key)";

constexpr std::string_view EXPECTED_STRING = "a string";
constexpr std::string_view EXPECTED_NUMBER = "f64";
constexpr std::string_view EXPECTED_BOOLEAN = "a boolean";
constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";
constexpr std::string_view EXPECTED_BOARD_ORDER = "struct BoardOrder";
constexpr std::string_view EXPECTED_INTERIM_ORDER = "struct InterimOrder";
constexpr std::string_view EXPECTED_PLANT = "struct PlantFeed";

/// A reader failure text, before the shape's context is put around it.
template <class T>
using Read = std::expected<T, std::string>;

// Names the offending value as a reader of the document would: its JSON kind and, for scalars,
// its text (strings re-escaped, so that control characters never reach a log line).
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return v.get_bool() ? "boolean true" : "boolean false";
    case json::kind::int64:
      return fmt::format("integer {}", v.get_int64());
    case json::kind::uint64:
      return fmt::format("integer {}", v.get_uint64());
    case json::kind::double_:
      return fmt::format("floating point {}", v.get_double());
    case json::kind::string:
      return "string " + json::serialize(v.get_string());
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "unknown value";
}

std::string invalid_type(const json::value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

/// The value of `key`, or null when the key is absent or null: both mean "no value".
const json::value* present(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

Read<const json::object*> as_record(const json::value& v, std::string_view expected) {
  if (const json::object* obj = v.if_object()) return obj;
  return std::unexpected(invalid_type(v, expected));
}

/// Converts the values of one record's fields; the first failure is kept and the record then
/// fails whole. Absent and null fields are never passed here: they leave the target unset.
class FieldReader {
 public:
  std::optional<std::string_view> text_view(const json::value& v) {
    if (const json::string* s = v.if_string()) return std::string_view(*s);
    fail(invalid_type(v, EXPECTED_STRING));
    return std::nullopt;
  }

  void text(const json::value& v, std::string& target) {
    if (auto view = text_view(v)) target.assign(*view);
  }

  void text(const json::value& v, std::optional<std::string>& target) {
    if (auto view = text_view(v)) target.emplace(*view);
  }

  /// Any JSON number, integers included, as seconds in 64-bit floating point.
  void number(const json::value& v, std::optional<double>& target) {
    switch (v.kind()) {
      case json::kind::int64:
        target = static_cast<double>(v.get_int64());
        return;
      case json::kind::uint64:
        target = static_cast<double>(v.get_uint64());
        return;
      case json::kind::double_:
        target = v.get_double();
        return;
      default:
        fail(invalid_type(v, EXPECTED_NUMBER));
    }
  }

  void flag(const json::value& v, std::optional<bool>& target) {
    if (const bool* b = v.if_bool()) {
      target = *b;
    } else {
      fail(invalid_type(v, EXPECTED_BOOLEAN));
    }
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  /// The first failure, if any.
  std::optional<std::string> error() { return std::move(error_); }

 private:
  std::optional<std::string> error_;
};

// Record readers visit each key of a record once and fill the order in place, in the vector that
// keeps it: a busy queue then costs little beyond the parse itself. Unlisted keys fall through.

std::optional<std::string> read_board_order(const json::value& entry, Order& order) {
  auto obj = as_record(entry, EXPECTED_BOARD_ORDER);
  if (!obj) return std::move(obj.error());
  FieldReader fields;
  bool has_id = false;
  for (const json::key_value_pair& field : **obj) {
    const std::string_view key = field.key();
    const json::value& v = field.value();
    if (key == "id") {
      // Required, so null is a wrong type here rather than an absent value.
      has_id = true;
      fields.text(v, order.id);
    } else if (v.is_null()) {
      continue;
    } else if (key == "plate") {
      fields.text(v, order.plate);
    } else if (key == "state") {
      order.state = parse_order_state(fields.text_view(v));
    } else if (key == "until_finished_s") {
      fields.number(v, order.until_finished_s);
    }
  }
  if (!has_id) fields.fail(missing_field("id"));
  return fields.error();
}

std::optional<std::string> read_interim_order(const json::value& entry, Order& order) {
  auto obj = as_record(entry, EXPECTED_INTERIM_ORDER);
  if (!obj) return std::move(obj.error());
  FieldReader fields;
  for (const json::key_value_pair& field : **obj) {
    const std::string_view key = field.key();
    const json::value& v = field.value();
    if (v.is_null()) {
      continue;
    } else if (key == "id") {
      fields.text(v, order.id);
    } else if (key == "vehicle_identification_number") {
      fields.text(v, order.plate);
    } else if (key == "Number") {
      fields.text(v, order.number);
    } else if (key == "state") {
      order.state = parse_order_state(fields.text_view(v));
    } else if (key == "until_finished_s") {
      fields.number(v, order.until_finished_s);
    }
  }
  return fields.error();
}

using OrderReader = std::optional<std::string> (*)(const json::value&, Order&);

struct Shape {
  std::string_view queue_key;
  std::string_view context;
  OrderReader read_order;
};

constexpr Shape BOARD{"queue", BOARD_CONTEXT, read_board_order};
constexpr Shape INTERIM{"data", INTERIM_CONTEXT, read_interim_order};

Read<std::vector<Order>> read_orders(const json::value& queue, const Shape& shape) {
  const json::array* entries = queue.if_array();
  if (!entries) return std::unexpected(invalid_type(queue, EXPECTED_SEQUENCE));
  std::vector<Order> orders;
  orders.reserve(entries->size());
  for (const json::value& entry : *entries) {
    if (auto error = shape.read_order(entry, orders.emplace_back())) {
      return std::unexpected(std::move(*error));
    }
  }
  return orders;
}

Read<std::optional<bool>> read_plant_running(const json::object& doc) {
  const json::value* plant = present(doc, "plant");
  if (!plant) return std::nullopt;
  auto obj = as_record(*plant, EXPECTED_PLANT);
  if (!obj) return std::unexpected(std::move(obj.error()));
  FieldReader fields;
  std::optional<bool> running;
  if (const json::value* v = present(**obj, "running")) fields.flag(*v, running);
  if (auto error = fields.error()) return std::unexpected(std::move(*error));
  return running;
}

Read<Feed> read_feed(const json::object& doc, const Shape& shape) {
  auto orders = read_orders(doc.at(shape.queue_key), shape);
  if (!orders) return std::unexpected(std::move(orders.error()));
  auto running = read_plant_running(doc);
  if (!running) return std::unexpected(std::move(running.error()));
  return Feed{std::move(*orders), *running};
}

Result<Feed> parse_shape(const json::object& doc, const Shape& shape) {
  auto feed = read_feed(doc, shape);
  if (!feed) {
    return std::unexpected(Error::with_cause(std::string(shape.context), std::move(feed.error())));
  }
  return std::move(*feed);
}

}  // namespace

Result<Feed> parse_feed(const json::value& value) {
  if (const json::object* doc = value.if_object()) {
    // A document with both keys is a board document whose "data" is just an unlisted key.
    if (doc->contains(BOARD.queue_key)) return parse_shape(*doc, BOARD);
    if (doc->contains(INTERIM.queue_key)) return parse_shape(*doc, INTERIM);
  }
  return std::unexpected(Error(std::string(UNRECOGNIZED_SHAPE)));
}
