/*
 * Turns an Error into text, either one line joining the message and causes with ": " or a
 * multi-line report with each cause indented.
 */
#include "error.hpp"

#include <fmt/format.h>

std::string render(const Error& e) {
  std::string out = e.message;
  for (const auto& cause : e.causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

namespace {

// Writes `text` after `first_prefix`; its further lines get `indent` spaces.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view text,
                     std::size_t indent) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    // On the last line nl is npos, which as a length takes the rest of the text.
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

std::string top_level_report(const Error& e) {
  std::string out = "Error: " + e.message + "\n";
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  const bool numbered = e.causes.size() >= 2;
  for (std::size_t i = 0; i < e.causes.size(); ++i) {
    if (numbered) {
      // The prefix is the index right-aligned in five columns plus ": ", seven characters in all,
      // so continuation lines line up under the cause text.
      append_indented(out, fmt::format("{:>5}: ", i), e.causes[i], 7);
    } else {
      append_indented(out, "    ", e.causes[i], 4);
    }
  }
  return out;
}
