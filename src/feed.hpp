// The manager's feed documents: the board shape (queue under "queue") and the interim shape
// (queue under "data"), read into the orders of one event and the plant's running flag.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <vector>

#include "error.hpp"
#include "model.hpp"

struct Feed {
  std::vector<Order> orders;
  std::optional<bool> plant_running;
  friend bool operator==(const Feed&, const Feed&) = default;
};

/// Reads one event's JSON document; every failure fails the whole document.
Result<Feed> parse_feed(const boost::json::value& value);
