#include "stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

void StopSignal::fire() const {
  if (!state_->fired.exchange(true)) state_->closed.close();
}

boost::asio::awaitable<void> StopSignal::wait() const {
  auto state = state_;  // the signal outlives this wait even if its handle is dropped
  if (state->fired.load()) co_return;
  co_await state->closed.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}
