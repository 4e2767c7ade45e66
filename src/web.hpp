// Placeholder until the page exists: the web mirror's routing table.
#pragma once

#include "http_server.hpp"
#include "model.hpp"

struct WebState {
  SharedSnapshot snapshot;
};

Router router(WebState state);
