#include "config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

/// Runs the test body with the working directory set to `dir`.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

CliOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pourline");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(CommandLine, OptionsAbsentValuesAndEmptyTexts) {
  auto none = parse({});
  ASSERT_TRUE(none.cli);
  EXPECT_EQ(*none.cli, Cli{});

  auto all = parse({"-c", "a.hjson", "--manager-url", "", "--panel-host", "h:1", "--glowsend", "",
                    "--port", "0", "--log-path=-"});
  ASSERT_TRUE(all.cli);
  EXPECT_EQ(all.cli->config, "a.hjson");
  EXPECT_EQ(all.cli->manager_url, "");  // given, though empty
  EXPECT_EQ(all.cli->panel_host, "h:1");
  EXPECT_EQ(all.cli->glowsend, "");
  EXPECT_EQ(all.cli->port, 0);
  EXPECT_EQ(all.cli->log_path, "-");
  EXPECT_EQ(parse({"--port", "65535"}).cli->port, 65535);
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"},
      {"--port", "abc"},
      {"--port", "0x10"},
      {"--port", ""},
      {"--port", "-1"},
      {"--port", "+5"},
      {"--port", " 5"},
      {"--port"},
      {"--bogus"},
      {"positional"},
      {"-c"},
      {"--port", "1", "--port", "2"},
      {"--log-path", "a", "--log-path", "b"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    testing::internal::CaptureStderr();
    const auto outcome = parse(args);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(outcome.cli);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_FALSE(err.empty());
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  testing::internal::CaptureStdout();
  auto help = parse({"--help"});
  const auto help_text = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(help.cli);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(
      help_text.rfind("pourline \xE2\x80\x94 LED queue display driver for the concrete plant", 0),
      0u);
  for (const char* expected :
       {"--manager-url MANAGER_URL", "Manager SSE feed URL [default: http://127.0.0.1:7779/stream]",
        "Web server port [default: 7785]",
        "Log file path, `-` for stderr only [default: /mixhub/log/pourline.log]", "-V,--version"}) {
    EXPECT_NE(help_text.find(expected), std::string::npos) << expected;
  }
  EXPECT_LT(help_text.find("--log-path"), help_text.find("-h,--help"));

  testing::internal::CaptureStdout();
  auto version = parse({"-V"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "pourline 1.3.3\n");
  EXPECT_EQ(version.exit_code, 0);
}

TEST(Resolve, EachSettingFromCommandLineThenFileThenDefault) {
  EXPECT_EQ(resolve({}, {}), Config{});

  FileConfig file;
  file.port = 8080;
  file.manager_url = "http://file/stream";
  file.log_path = "";
  Cli cli;
  cli.port = 9000;
  EXPECT_EQ(resolve(cli, file).port, 9000);
  EXPECT_EQ(resolve({}, file).port, 8080);
  EXPECT_EQ(resolve({}, file).manager_url, "http://file/stream");
  EXPECT_EQ(resolve({}, file).log_path, "");  // an empty file value still counts
  cli.manager_url = "";
  EXPECT_EQ(resolve(cli, file).manager_url, "");  // and so does an empty option
  EXPECT_EQ(resolve(cli, file).panel_host, DEFAULT_PANEL_HOST);
}

TEST(ConfigSearch, WorkingDirectoryFirstThenConfFolder) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "work");
  std::filesystem::create_directories(root.path() / "conf");
  InDirectory in(root.path() / "work");

  EXPECT_EQ(resolve_config_path(std::nullopt), std::nullopt);
  root.write("conf/pourline.hjson", "port: 1\n");
  EXPECT_EQ(resolve_config_path(std::nullopt), std::filesystem::path("../conf/pourline.hjson"));
  std::filesystem::create_directory(root.path() / "work" / "pourline.hjson");  // a directory
  EXPECT_EQ(resolve_config_path(std::nullopt), std::filesystem::path("../conf/pourline.hjson"));
  std::filesystem::remove(root.path() / "work" / "pourline.hjson");
  root.write("work/pourline.hjson", "port: 2\n");
  EXPECT_EQ(resolve_config_path(std::nullopt), std::filesystem::path("pourline.hjson"));
  EXPECT_EQ(resolve_config_path("missing.hjson"), std::filesystem::path("missing.hjson"));
  EXPECT_EQ(resolve_config_path(""), std::filesystem::path(""));
}

TEST(LoadFileConfig, ReadErrorsNameThePathAndTheSystemError) {
  TempDir dir;
  InDirectory in(dir.path());
  dir.write("latin1.hjson", "panel_host: \"caf\xE9\"\n");
  std::filesystem::create_directory(dir.path() / "adir");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"missing.hjson",
       "cannot read config file missing.hjson: No such file or directory (os error 2)"},
      {"", "cannot read config file : No such file or directory (os error 2)"},
      {"adir", "cannot read config file adir: Is a directory (os error 21)"},
      {"latin1.hjson", "cannot read config file latin1.hjson: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = load_file_config(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(render(r.error()), c.want);
  }
}

TEST(Load, ExplicitMissingFileIsAnErrorEvenWhenACandidateExists) {
  TempDir dir;
  InDirectory in(dir.path());
  dir.write("pourline.hjson", "port: 8080\n");
  Cli cli;
  cli.config = "other.hjson";
  auto r = load(cli);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot read config file other.hjson");
}

TEST(ResolveGlowsend, ConfiguredPathElseFirstExistingCandidateElseBareName) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "work");
  std::filesystem::create_directories(root.path() / "glowsend");
  InDirectory in(root.path() / "work");

  EXPECT_EQ(resolve_glowsend("/no/such/sender"), std::filesystem::path("/no/such/sender"));
  EXPECT_EQ(resolve_glowsend(""), std::filesystem::path("glowsend"));
  root.write("glowsend/glowsend", "");
  EXPECT_EQ(resolve_glowsend(""), std::filesystem::path("../glowsend/glowsend"));
  root.write("glowsend/glowsend.exe", "");
  EXPECT_EQ(resolve_glowsend(""), std::filesystem::path("../glowsend/glowsend.exe"));
  std::filesystem::create_directory(root.path() / "work" / "glowsend");  // directories don't count
  EXPECT_EQ(resolve_glowsend(""), std::filesystem::path("../glowsend/glowsend.exe"));
  root.write("work/glowsend.exe", "");
  // Not the bare name, which would mean a PATH search.
  EXPECT_EQ(resolve_glowsend(""), std::filesystem::path("./glowsend.exe"));
}

TEST(DebugString, QuotesEscapesAndHidesThePassword) {
  Config c;
  c.manager_url = "http://op:s3cret@10.0.0.1:7779/stream";
  c.panel_host = "a\"b\\c\nd\te\x01\x7f";
  c.glowsend = "C:\\glowsend\\glowsend.exe";
  c.port = 0;
  c.log_path = "\xC5\xBElu\xC5\xA5";  // printable non-ASCII stays as it is
  EXPECT_EQ(debug_string(c),
            "Config { manager_url: \"http://op:***@10.0.0.1:7779/stream\", panel_host: "
            "\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\", glowsend: \"C:\\\\glowsend\\\\glowsend.exe\", "
            "port: 0, log_path: \"\xC5\xBElu\xC5\xA5\" }");
  EXPECT_EQ(debug_string(Config{}),
            "Config { manager_url: \"http://127.0.0.1:7779/stream\", panel_host: "
            "\"192.168.1.50:100\", glowsend: \"\", port: 7785, log_path: "
            "\"/mixhub/log/pourline.log\" }");
}

TEST(RedactUrl, OnlyThePasswordIsHidden) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://user:pw@host:1/p?q=a@b", "http://user:***@host:1/p?q=a@b"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://host/p@x", "http://host/p@x"},
      {"http://u:p:q@h/", "http://u:***@h/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}
