/*
 * Raises a `Panic` carrying the message, the caller's location and the current stack rendered as
 * text.
 */
#include "panic.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>

void panic(std::string message, std::source_location where) {
  Panic p;
  p.message = std::move(message);
  p.where = where;
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  p.backtrace = trace.str();
  throw p;
}
