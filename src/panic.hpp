// A panic is a bug or a broken invariant (such as a poisoned lock): an exception that ends the
// task or the main sequence it escapes from. It carries where it was raised and the stack at that
// moment, for the panic report.
#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>

struct Panic : std::exception {
  std::string message;
  std::source_location where;
  /// The stack trace at the throw, rendered one frame per line.
  std::string backtrace;

  const char* what() const noexcept override { return message.c_str(); }
};

/// Throws a `Panic` with the caller's location and the current stack.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());
