// Placeholder until the page exists: no route, so "/" answers 404.
#include "web.hpp"

Router router(WebState) {
  return {};
}
