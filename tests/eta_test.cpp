/*
 * Tests the step from seconds to minute estimates and on to the numbered rows shown on the
 * displays. `minutes_from_seconds` rounds to the nearest minute, sends negative and NaN input to 0
 * and clamps large input to the `uint32_t` maximum. `estimate_eta` sums the seconds figures of the
 * orders ahead, and any missing figure makes the whole estimate empty. `visible_queue` drops
 * deleted orders, and `build_cue` numbers what remains from 1, labels each row and gives it the
 * estimate of the orders before it.
 */
#include "eta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cue.hpp"

namespace {

using Figures = std::vector<std::optional<double>>;
using Etas = std::vector<std::optional<std::uint32_t>>;

// Largest `uint32_t`, the clamp for infinite or too large sums.
constexpr std::uint32_t MAX_MINUTES = 4294967295u;
constexpr double INF = std::numeric_limits<double>::infinity();

// Orders "O0", "O1", … all `Waiting` and differing only in the seconds figure, so a case varies
// nothing but the estimate input.
std::vector<Order> orders_with(const Figures& figures) {
  std::vector<Order> orders;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    orders.push_back(Order{"O" + std::to_string(i), {}, {}, OrderState::Waiting, figures[i]});
  }
  return orders;
}

// Keeps only each row's estimate, so cases compare estimates alone.
Etas etas_of(const std::vector<CueRow>& rows) {
  Etas etas;
  for (const auto& row : rows) etas.push_back(row.eta_min);
  return etas;
}

}  // namespace

// 149 s is 2.48 min and gives 2, while 150 s is 2.5 min and gives 3. At -30 s, rounding away from
// zero would give -1, and the clamp at 0 takes it back to 0.
TEST(MinutesFromSeconds, RoundsHalvesAwayFromZeroAndClamps) {
  struct Case {
    double seconds;
    std::uint32_t minutes;
  } cases[] = {
      {0.0, 0},
      {29.0, 0},
      {29.999, 0},
      {30.0, 1},
      {90.0, 2},
      {149.0, 2},
      {150.0, 3},
      {-29.0, 0},
      {-30.0, 0},
      {-600.0, 0},
      {std::nan(""), 0},
      {-INF, 0},
      {INF, MAX_MINUTES},
      {1e300, MAX_MINUTES},
      {4294967294.0 * 60.0, 4294967294u},
      {4294967295.0 * 60.0, MAX_MINUTES},
      {4294967295.5 * 60.0, MAX_MINUTES},
      {4294967296.0 * 60.0, MAX_MINUTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(minutes_from_seconds(c.seconds), c.minutes);
  }
}

// A missing figure empties the estimate even when figures follow it. INF plus -INF is NaN, which
// maps to 0 like any NaN.
TEST(EstimateEta, SumsTheFiguresAheadAndStopsAtAMissingOne) {
  struct Case {
    const char* label;
    Figures ahead;
    std::optional<std::uint32_t> eta;
  } cases[] = {
      {"nothing ahead", {}, 0},
      {"one and a half minutes", {90.0}, 2},
      {"two minutes", {90.0, 30.0}, 2},
      {"29 s", {29.0}, 0},
      {"30 s", {30.0}, 1},
      {"missing figure", {60.0, std::nullopt, 60.0}, std::nullopt},
      {"only a missing figure", {std::nullopt}, std::nullopt},
      {"negative sum", {-600.0, 300.0}, 0},
      {"negative figure lowers the sum", {600.0, -300.0}, 5},
      {"infinite figures cancel to NaN", {INF, -INF}, 0},
      {"infinite figure", {INF, 60.0}, MAX_MINUTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(estimate_eta(orders_with(c.ahead)), c.eta);
  }
}

// Both orders with id "3" stay, so removal goes by state and not by id.
TEST(VisibleQueue, DropsOnlyDeleteOrdersAndKeepsTheOrder) {
  std::vector<Order> orders{
      Order{"1", {}, {}, OrderState::Waiting, {}}, Order{"2", {}, {}, OrderState::Delete, {}},
      Order{"3", {}, {}, OrderState::Ready, {}},   Order{"3", {}, {}, OrderState::Production, {}},
      Order{"4", {}, {}, OrderState::Delete, {}},
  };
  const std::vector<Order> want{orders[0], orders[2], orders[3]};
  EXPECT_EQ(visible_queue(orders), want);
  EXPECT_TRUE(visible_queue({}).empty());
}

TEST(BuildCue, NumbersTheVisibleOrdersAndLabelsThem) {
  const auto rows = build_cue(visible_queue({
      Order{"W", "1AB 2345", {}, OrderState::Waiting, {}},
      Order{"D", "9ZZ 9999", {}, OrderState::Delete, {}},
      Order{"R", " Žluťoučký ", {}, OrderState::Ready, {}},
      Order{" ", {}, "\t", OrderState::Production, {}},
  }));
  const std::vector<CueRow> want{
      {1, "1AB 2345", 0, OrderState::Waiting},
      {2, "Zlutoucky", std::nullopt, OrderState::Ready},
      {3, "???", std::nullopt, OrderState::Production},
  };
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(build_cue({}).empty());
}

// A row counts only the orders before it, so the first row is always 0. In the last case, row 2
// sees 900 s and shows 15, and row 3 sees 900 − 600 = 300 s and shows 5.
TEST(BuildCue, EstimatesFromTheVisibleOrdersAhead) {
  struct Case {
    const char* label;
    Figures figures;
    Etas etas;
  } cases[] = {
      {"90 s then 30 s", {90.0, 30.0, std::nullopt}, {0, 2, 2}},
      {"29 s ahead", {29.0, 10.0}, {0, 0}},
      {"30 s ahead", {30.0, 10.0}, {0, 1}},
      {"missing figure", {120.0, std::nullopt, 60.0, 60.0}, {0, 2, std::nullopt, std::nullopt}},
      {"missing figure first", {std::nullopt, 60.0}, {0, std::nullopt}},
      {"negative figures", {-600.0, 300.0, 10.0}, {0, 0, 0}},
      {"negative figure lowers later rows", {900.0, -600.0, 0.0}, {0, 15, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(etas_of(build_cue(orders_with(c.figures))), c.etas);
  }
}

// The 6000 s of the deleted order is gone after `visible_queue`, so the third visible row sees 600
// + 120 = 720 s, which is 12 min.
TEST(BuildCue, CountsProductionAndReadyOrdersAheadButNotDeletedOnes) {
  auto orders = orders_with({600.0, 6000.0, 120.0, 60.0});
  orders[0].state = OrderState::Production;
  orders[1].state = OrderState::Delete;
  orders[2].state = OrderState::Ready;
  EXPECT_EQ(etas_of(build_cue(visible_queue(orders))), (Etas{0, 10, 12}));
}

// Floating addition depends on order, and 1e308 + 1e308 overflows to INF before -INF turns it to
// NaN. Equality with every prefix therefore holds only if `build_cue` adds in the same order as
// `estimate_eta`.
TEST(BuildCue, RowEstimatesEqualTheEstimateOfTheirPrefix) {
  // Fractions whose sum depends on the order of addition, plus figures that overflow and cancel.
  const auto orders = orders_with(
      {0.1, 0.2, 0.3, 1e17, 29.7, -1e17, 30.0000001, 1e308, 1e308, -INF, 5.0, std::nullopt, 1.0});
  const auto rows = build_cue(orders);
  ASSERT_EQ(rows.size(), orders.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].eta_min, estimate_eta(std::span(orders).first(i)));
  }
}
