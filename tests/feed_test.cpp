/*
 * Tests `parse_feed`, which turns an already parsed JSON value into a `Feed` of orders plus an
 * optional plant running flag. It knows two shapes, a board document under "queue" and an interim
 * document under "data". When both keys are present, "queue" is read and "data" is left unread.
 * Any bad field fails the whole document with an `Error` whose message names the shape and whose
 * one cause is the reader's message. A document with neither key gets a single shape error
 * instead.
 */
#include "feed.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

// The text goes through `boost::json::parse` first, so every case here is well-formed JSON and
// only the mapping is tested.
Result<Feed> feed_of(std::string_view document) {
  return parse_feed(boost::json::parse(document));
}

// Returns "<parsed>" on success, so a case that wrongly parses shows a readable mismatch instead
// of an empty error.
std::string failure_of(std::string_view document) {
  auto feed = feed_of(document);
  if (feed) return "<parsed>";
  return render(feed.error());
}

// What a board object carrying only "id" becomes: no plate, no number, `Waiting` and no figure.
Order board(std::string id) {
  return Order{std::move(id), {}, {}, OrderState::Waiting, {}};
}

}  // namespace

// Ids and plates keep their spaces at this stage. A state matches only in lower case, so "Ready"
// falls back to `Waiting`, and "delete" is kept for `visible_queue` to drop. A null value counts
// as absent. In the interim shape the plate comes from "vehicle_identification_number", the number
// from "Number" and a missing id becomes "". Keys of another case or unknown keys are ignored
// whatever their type, and "plant" may be null or lack "running".
TEST(ParseFeed, ReadsBothShapes) {
  struct Case {
    const char* document;
    std::vector<Order> orders;
    std::optional<bool> running;
  } cases[] = {
      {R"({"queue": []})", {}, std::nullopt},
      {R"({"queue": [{"id": "A1"}], "plant": {"running": false}})", {board("A1")}, false},
      {R"({"queue": [{"id": "A1", "until_finished_s": 90}]})",
       {Order{"A1", {}, {}, OrderState::Waiting, 90.0}},
       std::nullopt},
      {R"({"queue": [{"id": " A1 ", "plate": "  1AB 2345 ", "state": "production"},
                     {"id": "A1", "state": "delete"}, {"id": "A2", "state": "Ready"}]})",
       {Order{" A1 ", "  1AB 2345 ", {}, OrderState::Production, {}},
        Order{"A1", {}, {}, OrderState::Delete, {}}, board("A2")},
       std::nullopt},
      {R"({"queue": [{"id": "A", "plate": null, "state": null, "until_finished_s": null}],
           "plant": {"running": null}})",
       {board("A")},
       std::nullopt},
      {R"({"data": [{}]})", {Order{"", {}, {}, OrderState::Waiting, {}}}, std::nullopt},
      {R"({"data": [{"id": null, "vehicle_identification_number": "1AB 2345", "Number": "12",
                     "state": "ready", "until_finished_s": -1.5e2}], "plant": {"running": true}})",
       {Order{"", "1AB 2345", "12", OrderState::Ready, -150.0}},
       true},
      {R"({"data": [{"id": "B", "number": 5, "plate": 7}]})", {board("B")}, std::nullopt},
      {R"({"data": [5], "queue": []})", {}, std::nullopt},
      {R"({"queue": [], "plant": null})", {}, std::nullopt},
      {R"({"queue": [], "plant": {}})", {}, std::nullopt},
      {R"({"queue": [{"id": "A", "extra": {"deep": [1, null]}, "Plate": 3}], "version": [2],
           "plant": {"mode": "x", "Running": "no"}})",
       {board("A")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto feed = feed_of(c.document);
    ASSERT_TRUE(feed) << render(feed.error());
    EXPECT_EQ(feed->orders, c.orders);
    EXPECT_EQ(feed->plant_running, c.running);
  }
}

// Integers beyond the signed 64-bit range, fractions and exponents are all read as `double`
// seconds.
TEST(ParseFeed, TakesAnyJsonNumberAsSeconds) {
  struct Case {
    const char* figure;
    double seconds;
  } cases[] = {{"90", 90.0},
               {"-600", -600.0},
               {"0.25", 0.25},
               {"1.5E3", 1500.0},
               {"18446744073709551615", 18446744073709551615.0},
               {"-9223372036854775808", -9223372036854775808.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.figure);
    auto feed =
        feed_of(std::string(R"({"queue": [{"id": "A", "until_finished_s": )") + c.figure + "}]}");
    ASSERT_TRUE(feed) << render(feed.error());
    EXPECT_EQ(feed->orders.at(0).until_finished_s, c.seconds);
  }
}

// The last of repeated keys wins before types are checked. The earlier "bad" and 1 would fail on
// their own but are overwritten, while a wrongly typed last value still fails.
TEST(ParseFeed, ReadsTheLastOfRepeatedKeys) {
  auto feed = feed_of(R"({"queue": null, "queue": [{"id": "A", "until_finished_s": "bad",
                          "until_finished_s": 30, "plate": 1, "plate": "P"}]})");
  ASSERT_TRUE(feed) << render(feed.error());
  EXPECT_EQ(feed->orders, (std::vector{Order{"A", "P", {}, OrderState::Waiting, 30.0}}));

  EXPECT_EQ(failure_of(R"({"queue": [{"id": "A", "plate": "P", "plate": 7}]})"),
            "parsing board feed: invalid type: integer 7, expected a string");
}

// The failure is two-level, a shape message with one cause, and not one joined string.
TEST(ParseFeed, WrapsTheReaderMessageInTheShapeContext) {
  auto feed = feed_of(R"({"queue": [{}]})");
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), Error::with_cause("parsing board feed", "missing field `id`"));
  EXPECT_EQ(render(feed.error()), "parsing board feed: missing field `id`");
}

// Messages name the JSON kind found: integer, floating point, boolean, sequence for an array, map
// for an object, or a quoted string with newlines and control characters escaped. They also name
// the expected type. "id" must be a string in the board shape but may be null in the interim
// shape. Shape keys match only in lower case, and a root that is not an object gets the shape
// error.
TEST(ParseFeed, FailsTheWholeDocument) {
  struct Case {
    const char* document;
    const char* error;
  } cases[] = {
      {R"({"queue": [{}]})", "parsing board feed: missing field `id`"},
      {R"({"queue": [{"plate": "X"}]})", "parsing board feed: missing field `id`"},
      {R"({"queue": null})", "parsing board feed: invalid type: null, expected a sequence"},
      {R"({"queue": {"id": "A"}})", "parsing board feed: invalid type: map, expected a sequence"},
      {R"({"queue": [{"id": 7}]})",
       "parsing board feed: invalid type: integer 7, expected a string"},
      {R"({"queue": [{"id": null}]})", "parsing board feed: invalid type: null, expected a string"},
      {R"({"queue": [{"id": 18446744073709551615}]})",
       "parsing board feed: invalid type: integer 18446744073709551615, expected a string"},
      {R"({"queue": [{"id": "A", "plate": 12.5}]})",
       "parsing board feed: invalid type: floating point 12.5, expected a string"},
      {R"({"queue": [{"id": "A", "state": ["ready"]}]})",
       "parsing board feed: invalid type: sequence, expected a string"},
      {R"({"queue": [{"id": "A", "until_finished_s": "90"}]})",
       "parsing board feed: invalid type: string \"90\", expected f64"},
      {R"({"queue": [{"id": "A", "until_finished_s": "a\nb\u0001"}]})",
       "parsing board feed: invalid type: string \"a\\nb\\u0001\", expected f64"},
      {R"({"queue": [{"id": "A"}, {"id": "B", "until_finished_s": true}]})",
       "parsing board feed: invalid type: boolean true, expected f64"},
      {R"({"queue": [5]})",
       "parsing board feed: invalid type: integer 5, expected struct BoardOrder"},
      {R"({"queue": [["A1"]]})",
       "parsing board feed: invalid type: sequence, expected struct BoardOrder"},
      {R"({"queue": [], "plant": {"running": "yes"}})",
       "parsing board feed: invalid type: string \"yes\", expected a boolean"},
      {R"({"queue": [], "plant": {"running": 1}})",
       "parsing board feed: invalid type: integer 1, expected a boolean"},
      {R"({"queue": [], "plant": false})",
       "parsing board feed: invalid type: boolean false, expected struct PlantFeed"},
      {R"({"queue": [], "plant": [true]})",
       "parsing board feed: invalid type: sequence, expected struct PlantFeed"},
      {R"({"data": null})", "parsing interim feed: invalid type: null, expected a sequence"},
      {R"({"data": "x"})", "parsing interim feed: invalid type: string \"x\", expected a sequence"},
      {R"({"data": [true]})",
       "parsing interim feed: invalid type: boolean true, expected struct InterimOrder"},
      {R"({"data": [{"Number": 12}]})",
       "parsing interim feed: invalid type: integer 12, expected a string"},
      {R"({"data": [{"id": 7}]})",
       "parsing interim feed: invalid type: integer 7, expected a string"},
      {R"({"data": [{"vehicle_identification_number": {}}]})",
       "parsing interim feed: invalid type: map, expected a string"},
      {R"({"data": [{"until_finished_s": "1"}]})",
       "parsing interim feed: invalid type: string \"1\", expected f64"},
      {R"({"data": [], "plant": 0.5})",
       "parsing interim feed: invalid type: floating point 0.5, expected struct PlantFeed"},
      {R"({"plant": {"running": true}})",
       "unrecognized manager feed shape (no 'queue' or 'data' key)"},
      {R"({"Queue": [], "DATA": []})",
       "unrecognized manager feed shape (no 'queue' or 'data' key)"},
      {R"({})", "unrecognized manager feed shape (no 'queue' or 'data' key)"},
      {R"([{"queue": []}])", "unrecognized manager feed shape (no 'queue' or 'data' key)"},
      {R"("queue")", "unrecognized manager feed shape (no 'queue' or 'data' key)"},
      {R"(null)", "unrecognized manager feed shape (no 'queue' or 'data' key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(failure_of(c.document), c.error);
  }
}
