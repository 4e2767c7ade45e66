// The road of one event from the manager to the panel and the browser, seen from outside the
// real binary: a scripted manager on loopback, a sender script that records its arguments, the
// web page over HTTP, the log lines and the exit status. The panel cycle is the program's real
// five seconds, so these tests take a while; they wait on conditions, never on fixed times.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

const fs::path kBinary = POURLINE_BINARY;

/// What the manager does with one connection.
struct Script {
  int status = 200;
  std::vector<std::string> events;  // each sent as one "data:" event
  bool hold_open = true;            // keep the stream open after the events
};

/// A manager on a loopback port: every connection takes the next script (the last one repeats).
class FakeManager {
 public:
  FakeManager() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeManager() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      tcp::socket wake(ioc_);  // a blocking accept does not notice a close from another thread
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (auto& s : open_) s->close(ec);
    }
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/stream";
  }
  /// Scripts for the coming connections; the one in progress is ended.
  void then(std::vector<Script> scripts) {
    std::lock_guard lock(mutex_);
    scripts_.assign(scripts.begin(), scripts.end());
    boost::system::error_code ec;
    for (auto& s : open_) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      Script script;
      {
        std::lock_guard lock(mutex_);
        if (!scripts_.empty()) {
          script = scripts_.front();
          if (scripts_.size() > 1) scripts_.pop_front();
        }
        open_.push_back(socket);
      }
      ++connections_;
      sessions_.emplace_back([this, socket, script] { serve(*socket, script); });
    }
  }

  void serve(tcp::socket& s, const Script& script) {
    boost::system::error_code ec;
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n", ec);
    if (script.status != 200) {
      asio::write(s,
                  asio::buffer("HTTP/1.1 " + std::to_string(script.status) +
                               " Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                  ec);
      s.close(ec);
      return;
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    for (const auto& e : script.events) out += "data: " + e + "\n\n";
    asio::write(s, asio::buffer(out), ec);
    if (script.hold_open) {
      char byte;
      s.read_some(asio::buffer(&byte, 1), ec);  // until the test or the program ends it
    }
    s.close(ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

/// A sender that records "host|line|text" per run. A file "fail" in its directory makes it fail
/// with that file's content on standard error; a file "hang" makes one run hang (it removes the
/// file first, so the next run works again).
class RecordingSender {
 public:
  RecordingSender() {
    path_ = dir_.write("sender.sh",
                       "#!/bin/sh\nd='" + dir_.path().string() +
                           "'\n"
                           "if [ -f \"$d/hang\" ]; then rm -f \"$d/hang\"; echo \"$1|$2|$3\" >> "
                           "\"$d/hung\"; exec sleep 60; fi\n"
                           "if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 1; fi\n"
                           "echo \"$1|$2|$3\" >> \"$d/calls\"\n");
    fs::permissions(path_, fs::perms::owner_all);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  /// The last complete page (four runs) received, as "line1/line2/line3/line4".
  std::string last_page() const {
    const auto c = calls();
    const auto full = c.size() - c.size() % 4;
    if (full == 0) return "";
    std::string page;
    for (std::size_t i = full - 4; i < full; ++i) {
      page += c[i].substr(c[i].find('|', c[i].find('|') + 1) + 1);
      if (i + 1 < full) page += "/";
    }
    return page;
  }
  void fail_with(const std::string& reason) const { dir_.write("fail", reason); }
  void recover() const { fs::remove(dir_.path() / "fail"); }
  void hang_next() const { dir_.write("hang", ""); }
  bool hung() const { return fs::exists(dir_.path() / "hung"); }

 private:
  TempDir dir_;
  fs::path path_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

/// The program under test, with its own working directory, port, manager and sender.
struct Plant {
  TempDir dir;
  FakeManager manager;
  RecordingSender sender;
  unsigned short port = free_port();
  std::unique_ptr<ChildProcess> program;

  void start() {
    program = std::make_unique<ChildProcess>(
        kBinary,
        std::vector<std::string>{"--manager-url", manager.url(), "--glowsend",
                                 sender.path().string(), "--panel-host", "panel:100", "--port",
                                 std::to_string(port), "--log-path", "pourline.log"},
        dir.path());
    ASSERT_TRUE(program->wait_for_stderr("web mirror listening on", 15s))
        << program->stderr_plain();
  }
  std::string page() const {
    return http_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  std::string log() const { return program->stderr_plain(); }
};

const std::string kBoard =
    R"({"queue": [)"
    R"({"id": "A1", "plate": "1AB 2345", "state": "production", "until_finished_s": 90},)"
    R"({"id": "X9", "plate": "GONE", "state": "delete", "until_finished_s": 600},)"
    R"({"id": "B2", "plate": " P\u0159\u00edli\u0161 ", "state": "ready", "until_finished_s": 30},)"
    R"({"id": "C3", "plate": null, "state": "waiting"},)"
    R"({"id": "D4", "plate": "4DE <&>"}],)"
    R"( "plant": {"running": true}, "unlisted": [1, 2]})";

}  // namespace

TEST(EndToEnd, BoardDocumentReachesPanelAndPageThenStopsOnQuitFile) {
  Plant plant;
  plant.manager.then({{200, {kBoard}}});
  plant.start();

  ASSERT_TRUE(eventually([&] {
    return plant.sender.last_page() == "1 1AB 2345/2 Prilis  2min/3 C3  2min/4 4DE <&>  ???";
  })) << testing::PrintToString(plant.sender.calls());
  EXPECT_EQ(plant.sender.calls().front().substr(0, 12), "panel:100|1|");
  const auto page = plant.page();
  EXPECT_TRUE(contains(page,
                       "<tr class=\"production\">\n          <td class=\"pos\">1</td>\n"
                       "          <td>1AB 2345</td>\n          <td class=\"eta\"></td>"))
      << page;
  EXPECT_TRUE(contains(page, "<td>Prilis</td>\n          <td class=\"eta\">2 min</td>"));
  EXPECT_TRUE(contains(page, "<td>4DE &#60;&#38;&#62;</td>"));
  EXPECT_FALSE(contains(page, "GONE"));
  EXPECT_TRUE(contains(page, "Data:\n        <span class=\"ok\">OK</span>"));
  EXPECT_TRUE(contains(page, "Panel:\n        <span class=\"ok\">OK</span>"));

  plant.dir.write("quit", "");
  ASSERT_EQ(plant.program->wait(30s), 0) << plant.log();
  const auto log = plant.log();
  EXPECT_TRUE(contains(log, " INFO pourline: connected to manager stream " + plant.manager.url()));
  EXPECT_TRUE(contains(log, " INFO pourline: outro page pushed"));
  EXPECT_TRUE(contains(log, " INFO pourline: panel loop stopped"));
  const auto calls = plant.sender.calls();
  ASSERT_GE(calls.size(), 4u);
  for (std::size_t i = calls.size() - 4; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], "panel:100|" + std::to_string(i - (calls.size() - 4) + 1) + "|");
  }
}

TEST(EndToEnd, InterimDocumentAndPausedPlant) {
  Plant plant;
  plant.manager.then({{200,
                       {R"({"data": [{"Number": "77", "until_finished_s": 125.0},)"
                        R"({"vehicle_identification_number": "9ZZ 0001", "state": "production"}],)"
                        R"( "plant": {"running": false}})"}}});
  plant.start();
  ASSERT_TRUE(eventually([&] {
    return plant.sender.last_page() == "1 77  PAUZA/2 9ZZ 0001  2min//";
  })) << testing::PrintToString(plant.sender.calls());
  const auto page = plant.page();
  EXPECT_TRUE(contains(page, "<td>77</td>\n          <td class=\"eta\">PAUZA</td>")) << page;
  EXPECT_TRUE(contains(page, "<td>9ZZ 0001</td>\n          <td class=\"eta\">2 min</td>"));
  plant.program->signal(SIGINT);
  EXPECT_EQ(plant.program->wait(30s), 0);
}

TEST(EndToEnd, ManagerFailingThenRecovering) {
  Plant plant;
  plant.manager.then({{503, {}}});
  plant.start();
  ASSERT_TRUE(eventually([&] { return plant.sender.last_page() == "NO DATA///"; }));
  ASSERT_TRUE(eventually([&] { return contains(plant.page(), "stream returned error status"); }));
  auto page = plant.page();
  EXPECT_TRUE(contains(page, "<div class=\"big error\">NO DATA</div>")) << page;
  EXPECT_TRUE(contains(
      page,
      "Data:\n        <span class=\"error\">CHYBA</span>\n        (stream returned error status"));
  EXPECT_TRUE(contains(
      plant.log(), " WARN pourline: manager stream connect failed: stream returned error status"));

  // A document, then a bad event: the connection drops but the queue stays on the displays.
  plant.manager.then(
      {{200, {R"({"queue": [{"id": "A1", "plate": "NEW 1"}]})", "not json"}, false}, {200, {}}});
  ASSERT_TRUE(eventually([&] { return contains(plant.page(), "<td>NEW 1</td>"); }));
  ASSERT_TRUE(eventually([&] {
    return contains(
        plant.log(),
        " WARN pourline: manager stream dropped, reconnecting: SSE data is not valid JSON");
  }));
  ASSERT_TRUE(eventually([&] { return plant.sender.last_page() == "1 NEW 1///"; }));
  page = plant.page();
  EXPECT_TRUE(contains(page, "Data:\n        <span class=\"ok\">OK</span>\n")) << page;
  plant.program->signal(SIGINT);
  EXPECT_EQ(plant.program->wait(30s), 0);
}

TEST(EndToEnd, SenderFailingThenRecoveringAndStopDuringAHangingPush) {
  Plant plant;
  plant.manager.then({{200, {R"({"queue": []})"}}});
  plant.sender.fail_with("panel offline\n");
  plant.start();
  ASSERT_TRUE(eventually([&] {
    return contains(plant.page(),
                    "Panel:\n        <span class=\"error\">CHYBA</span>\n"
                    "        (glowsend line 1 (var 1) failed: exit code: 1: panel offline)");
  })) << plant.page();
  EXPECT_TRUE(contains(plant.log(),
                       " WARN pourline: panel push failed: glowsend line 1 (var 1) failed: exit "
                       "code: 1: panel offline"));

  plant.sender.recover();
  ASSERT_TRUE(eventually(
      [&] { return contains(plant.page(), "Panel:\n        <span class=\"ok\">OK</span>"); }));
  // The clock page of an empty queue: a date and a time.
  EXPECT_TRUE(
      std::regex_search(plant.sender.last_page(), std::regex(R"(^\d\d\.\d\d\.\d{4}/\d\d:\d\d//$)")))
      << plant.sender.last_page();

  plant.sender.hang_next();
  ASSERT_TRUE(eventually([&] { return plant.sender.hung(); }));
  const auto before = plant.sender.calls().size();
  plant.program->signal(SIGINT);
  ASSERT_EQ(plant.program->wait(30s), 0) << plant.log();
  const auto calls = plant.sender.calls();
  ASSERT_EQ(calls.size(), before + 4) << testing::PrintToString(calls);  // the closing page only
  EXPECT_EQ(calls.back(), "panel:100|4|");
  EXPECT_TRUE(contains(plant.log(), " INFO pourline: outro page pushed"));
}
