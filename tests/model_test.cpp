/*
 * Checks the model's value types one behaviour at a time. It covers a default Snapshot's empty and
 * unset fields, the exact-match parsing of order state texts, and the plate fallback used for
 * display. It also covers how Guarded turns a throwing writer into a permanent poisoned state.
 */
#include "model.hpp"

#include <gtest/gtest.h>

TEST(Snapshot, StartsEmptyAndUnhealthy) {
  const Snapshot s;
  EXPECT_TRUE(s.cue.empty());
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.panel_ok);
  EXPECT_FALSE(s.running.has_value());
  EXPECT_FALSE(s.feed_error.has_value());
  EXPECT_FALSE(s.panel_error.has_value());
  EXPECT_FALSE(s.updated_at.has_value());
}

TEST(OrderState, ParsesExactTextsOnly) {
  // Only the three lowercase texts match. Any change of case, a leading or trailing space, an
  // empty text or no text at all yields Waiting.
  struct Case {
    std::optional<std::string_view> text;
    OrderState want;
  } cases[] = {{"production", OrderState::Production},
               {"ready", OrderState::Ready},
               {"delete", OrderState::Delete},
               {"Delete", OrderState::Waiting},
               {"ready ", OrderState::Waiting},
               {" ready", OrderState::Waiting},
               {"", OrderState::Waiting},
               {std::nullopt, OrderState::Waiting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<none>");
    EXPECT_EQ(parse_order_state(c.text), c.want);
  }
}

TEST(Order, DisplayPlateFallsBackFromPlateToNumberToId) {
  struct Case {
    const char* label;
    std::optional<std::string> plate, number;
    std::string id;
    std::string want;
  } cases[] = {
      {"trimmed plate", "  1AB 2345 ", std::nullopt, "X", "1AB 2345"},
      {"blank plate uses number", "   ", "77", "X", "77"},
      {"id kept with its spaces", std::nullopt, std::nullopt, " 15 ", " 15 "},
      {"empty id", std::nullopt, std::nullopt, "", "???"},
      {"blank id", std::nullopt, std::nullopt, " \t ", "???"},
      {"no-break spaces are white space",
       "\xC2\xA0"
       "5A\xE2\x80\x83",
       std::nullopt, "", "5A"},
      {"blank number falls through", std::nullopt, "\xE3\x80\x80", "id", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Order o;
    o.plate = c.plate;
    o.number = c.number;
    o.id = c.id;
    EXPECT_EQ(o.display_plate(), c.want);
  }
}

// After one writer throws, poisoned() reports it, and every later read or write throws Panic. This
// holds even for a write whose callback would do nothing.
TEST(Guarded, WriterFailurePoisonsTheLockForEveryLaterTaker) {
  Guarded<Snapshot> g;
  g.write([](Snapshot& s) { s.connected = true; });
  EXPECT_TRUE(g.read([](const Snapshot& s) { return s.connected; }));
  // The writer's own exception escapes write unchanged; only the lock's state keeps a record of
  // the failure.
  EXPECT_THROW(g.write([](Snapshot&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  try {
    g.read([](const Snapshot&) { return 0; });
    FAIL() << "read of a poisoned lock must panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "snapshot lock poisoned");
  }
  EXPECT_THROW(g.write([](Snapshot&) {}), Panic);
}
