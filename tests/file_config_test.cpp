// The configuration file's text mapped onto `FileConfig`, and every way that mapping refuses it.
#include <gtest/gtest.h>

#include "config.hpp"

namespace {

// Checks that the text parses, printing the text and the error if not. On failure it returns an
// empty `FileConfig`, so the remaining checks still run.
FileConfig parsed(std::string_view text) {
  auto config = parse_file_config(text);
  EXPECT_TRUE(config.has_value()) << text << "\n" << (config ? "" : config.error());
  return config.value_or(FileConfig{});
}

// Checks that the text is refused and returns the message, or "" when it wrongly parses.
std::string error_of(std::string_view text) {
  auto config = parse_file_config(text);
  EXPECT_FALSE(config.has_value()) << text;
  return config ? "" : config.error();
}

TEST(ParseFileConfig, ReadsAllKeysWithOrWithoutRootBraces) {
  const FileConfig want{"http://10.1.1.2:7779/stream", "192.168.1.77:100",
                        "C:\\mixhub\\glowsend.exe", 8080, "-"};
  const std::string_view braceless =
      "# plant north\r\n"
      "manager_url: http://10.1.1.2:7779/stream\r\n"
      "panel_host: \"192.168.1.77:100\"  // the big panel\r\n"
      "glowsend: C:\\mixhub\\glowsend.exe\r\n"
      "/* web mirror */ port: 8080\r\n"
      "log_path: '-'\r\n";
  EXPECT_EQ(parsed(braceless), want);
  const std::string_view braced = R"({
    "manager_url": "http://10.1.1.2:7779/stream",
    "panel_host": "192.168.1.77:100",
    "glowsend": "C:\\mixhub\\glowsend.exe",
    "port": 8080,
    "log_path": "-",
  })";
  EXPECT_EQ(parsed(braced), want);
  EXPECT_EQ(parsed("\xEF\xBB\xBFport: 1").port, 1);
}

// Null leaves a key unset, while an empty quoted string counts as set and differs from unset.
TEST(ParseFileConfig, AbsentOrNullKeysStayUnset) {
  EXPECT_EQ(parsed(""), FileConfig{});
  EXPECT_EQ(parsed("# nothing set yet\n"), FileConfig{});
  EXPECT_EQ(parsed("{}"), FileConfig{});
  FileConfig only_glowsend;
  only_glowsend.glowsend = "";
  EXPECT_EQ(parsed("port: null\nmanager_url: null\nglowsend: ''"), only_glowsend);
}

// "-0" is accepted as 0. A 20-digit integer above the unsigned 64-bit range is reported as a
// floating-point number, while 18446744073709551615 is named as written. "8080 web" without quotes
// reads as a string. Column 7 is where the value starts after "port: ".
TEST(ParseFileConfig, PortTakesIntegersFrom0To65535) {
  EXPECT_EQ(parsed("port: 0").port, 0);
  EXPECT_EQ(parsed("port: 65535 # highest").port, 65535);
  EXPECT_EQ(parsed("port: -0").port, 0);
  EXPECT_EQ(parsed("port: 8080 # web").port, 8080);
  struct Case {
    std::string_view value;
    std::string_view found;
  } cases[] = {{"65536", "65536"},
               {"-1", "-1"},
               {"99999999999999999999", "a floating-point number"},
               {"18446744073709551615", "18446744073709551615"},
               {"1.5", "a floating-point number"},
               {"8080.0", "a floating-point number"},
               {"1e3", "a floating-point number"},
               {"\"8080\"", "a string"},
               {"8080 web", "a string"},
               {"true", "a boolean"},
               {"[8080]", "an array"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = "port: " + std::string(c.value);
    EXPECT_EQ(error_of(text),
              "invalid value for `port` at line 1, column 7: expected an integer from 0 to 65535, "
              "found " +
                  std::string(c.found));
  }
}

TEST(ParseFileConfig, TextKeysTakeOnlyStrings) {
  EXPECT_EQ(parsed("glowsend: 123 main").glowsend, "123 main");
  EXPECT_EQ(error_of("\n  glowsend: 123"),
            "invalid value for `glowsend` at line 2, column 13: expected a string, found 123 "
            "(put it in quotes to use it as text)");
  EXPECT_EQ(error_of("log_path: false"),
            "invalid value for `log_path` at line 1, column 11: expected a string, found a boolean "
            "(put it in quotes to use it as text)");
  EXPECT_EQ(error_of("manager_url: [1]"),
            "invalid value for `manager_url` at line 1, column 14: expected a string, found an "
            "array");
  EXPECT_EQ(error_of("panel_host: {host: \"x\"}"),
            "invalid value for `panel_host` at line 1, column 13: expected a string, found an "
            "object");
}

// Keys must match exactly, so a hyphen or a capital is unknown, and an escaped key is shown with
// its escape. A key set to null still counts toward duplicates, and the position given is the
// repeat's.
TEST(ParseFileConfig, RefusesUnknownAndRepeatedKeys) {
  EXPECT_EQ(error_of("manager_url: http://a\nmanager-url: http://b"),
            "unknown key `manager-url` at line 2, column 1 (expected one of manager_url, "
            "panel_host, glowsend, port, log_path)");
  EXPECT_EQ(error_of("{\n  \"Port\": 1\n}"),
            "unknown key `Port` at line 2, column 3 (expected one of manager_url, panel_host, "
            "glowsend, port, log_path)");
  EXPECT_EQ(error_of("\"a\\nb\": 1"),
            "unknown key `a\\nb` at line 1, column 1 (expected one of manager_url, panel_host, "
            "glowsend, port, log_path)");
  EXPECT_EQ(error_of("port: 1\nlog_path: x\n  port: 2"),
            "duplicate key `port` at line 3, column 3");
  EXPECT_EQ(error_of("port: null\nport: 2"), "duplicate key `port` at line 2, column 1");
}

// Syntax errors keep the position that the Hjson reader reports.
TEST(ParseFileConfig, HjsonErrorsKeepTheirPosition) {
  EXPECT_EQ(error_of("port: 1\npanel_host: \"abc"), "string is never closed at line 2, column 13");
  EXPECT_EQ(error_of("manager url: x"),
            "whitespace in a key (put the key in quotes) at line 1, column 8");
  EXPECT_EQ(error_of("[\"port\", 1]"),
            "expected an object at the root, found an array at line 1, column 1");
  EXPECT_EQ(error_of("port: 1\n}"), "expected a key, found `}` at line 2, column 1");
}

}  // namespace
