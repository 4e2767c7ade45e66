// Placeholder until the Hjson reader exists.
#include "config.hpp"

std::expected<FileConfig, std::string> parse_file_config(std::string_view) {
  return std::unexpected(std::string("the Hjson reader is not built yet"));
}
