// The task bodies started by the main sequence, and how a task's end is reported.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>

#include "config.hpp"
#include "log.hpp"
#include "model.hpp"
#include "stop.hpp"

/// The feed task: follows the manager's event stream into the snapshot until stopped.
boost::asio::awaitable<void> stream_loop(Config config, SharedSnapshot snapshot, StopSignal stop);

/// The panel task: writes a page to the panel every cycle until stopped, then clears it.
boost::asio::awaitable<void> panel_loop(Config config, SharedSnapshot snapshot, StopSignal stop);

/// Completion of a detached task: a failure escaping it is a panic, reported once.
inline void report_task_end(std::exception_ptr failure) {
  if (failure) report_panic(failure);
}
