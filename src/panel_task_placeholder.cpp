// Placeholder for the panel task until the sender runs exist: it waits for the stop signal and
// ends right after it.
#include "tasks.hpp"

boost::asio::awaitable<void> panel_loop(Config, SharedSnapshot, StopSignal stop) {
  co_await stop.wait();
}
