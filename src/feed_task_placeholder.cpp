// Placeholder for the feed task until the manager stream client exists: it only waits for the
// stop signal.
#include "tasks.hpp"

boost::asio::awaitable<void> stream_loop(Config, SharedSnapshot, StopSignal stop) {
  co_await stop.wait();
}
