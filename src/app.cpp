#include "app.hpp"

int run_program(int, const char* const*) {
  return 0;
}
