// The stop signal: one shared, one-shot signal that asks every task to stop. Firing is idempotent
// and thread-safe; waiting completes at once when it has already fired, and a wait can be raced
// against another operation with `||`, which cancels the loser.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  /// Fires the signal; later calls do nothing.
  void fire() const;
  bool fired() const { return state_->fired.load(); }
  /// Completes once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> wait() const;

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : closed(std::move(ex)) {}
    std::atomic<bool> fired{false};
    // Nothing is ever sent: closing the channel wakes every receiver, present and future.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closed;
  };
  std::shared_ptr<State> state_;
};
