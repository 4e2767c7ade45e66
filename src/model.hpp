// The queue as the manager reports it, the display rows made from it, and the one shared
// snapshot through which the feed task and the panel task publish what the displays show.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "panic.hpp"

enum class OrderState : std::uint8_t { Production, Ready, Delete, Waiting };

/// The state named by a feed text, compared byte for byte; anything else (or none) is `Waiting`.
OrderState parse_order_state(std::optional<std::string_view> state);

struct Order {
  std::string id;
  std::optional<std::string> plate;
  std::optional<std::string> number;
  OrderState state = OrderState::Waiting;
  std::optional<double> until_finished_s;

  /// The label naming the vehicle on the displays; never empty.
  std::string display_plate() const;

  friend bool operator==(const Order&, const Order&) = default;
};

struct CueRow {
  std::size_t position = 0;
  std::string plate;
  std::optional<std::uint32_t> eta_min;
  OrderState state = OrderState::Waiting;

  friend bool operator==(const CueRow&, const CueRow&) = default;
};

/// A copy of `value` with Unicode white space removed at both ends, or nothing when that leaves
/// no text.
std::optional<std::string> non_empty(const std::optional<std::string>& value);

/// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

struct Snapshot {
  std::vector<CueRow> cue;
  std::optional<bool> running;
  bool connected = false;
  std::optional<std::string> feed_error;
  std::optional<LocalDateTime> updated_at;
  bool panel_ok = false;
  std::optional<std::string> panel_error;
};

inline constexpr std::string_view SNAPSHOT_LOCK_POISONED = "snapshot lock poisoned";

/// What the panel and the web page show instead of the queue while the feed is down.
inline constexpr std::string_view FEED_DOWN_TEXT = "NO DATA";

/// A reader-writer lock around a value that is left broken ("poisoned") when a writer fails
/// while holding it: every later reader or writer then panics instead of seeing a half-made
/// update.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}, std::string_view poison_message = SNAPSHOT_LOCK_POISONED)
      : value_(std::move(value)), poison_message_(poison_message) {}

  /// Runs `f` on the value under the shared lock; `f` only copies or formats.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    check();
    return std::forward<F>(f)(std::as_const(value_));
  }

  /// Runs `f` on the value under the exclusive lock; an exception leaving `f` poisons the lock.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    check();
    PoisonOnUnwind guard{poisoned_};
    return std::forward<F>(f)(value_);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  struct PoisonOnUnwind {
    std::atomic<bool>& flag;
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) flag.store(true);
    }
  };

  void check() const {
    if (poisoned_.load()) panic(std::string(poison_message_));
  }

  mutable std::shared_mutex mutex_;
  T value_;
  std::atomic<bool> poisoned_{false};
  std::string_view poison_message_;
};

using SharedSnapshot = std::shared_ptr<Guarded<Snapshot>>;

inline SharedSnapshot make_snapshot() {
  return std::make_shared<Guarded<Snapshot>>();
}
