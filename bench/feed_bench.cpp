// What one manager event costs on its way to the panel, against the JSON parsing alone: the
// typed reading, the display rows and the pages should add little to the parse of a busy queue.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>

#include "cue.hpp"
#include "feed.hpp"

namespace {

// A busy day's board document: 100 orders (about 10 KB) with extra keys as a manager sends them.
std::string board_document() {
  static constexpr const char* STATES[] = {"production", "ready", "waiting", "waiting", "delete"};
  static constexpr const char* PLATES[] = {"1AB 2345", "5T7 1234", "Škoda 4Č2", "2BX 0815",
                                           "ZL 123AB"};
  std::string doc = R"({"plant":{"running":true,"name":"Hala 2","mixer":"M1"},"queue":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) doc += ',';
    doc += fmt::format(R"({{"id":"2025-{:04}","plate":"{}","state":"{}","until_finished_s":{},)"
                       R"("mix":"C25/30","volume_m3":{}.5}})",
                       i, PLATES[i % 5], STATES[i % 5], 240 + (i * 37) % 600, 4 + i % 5);
  }
  doc += "]}";
  return doc;
}

const std::string& document() {
  static const std::string doc = board_document();
  return doc;
}

void parse_json(benchmark::State& state) {
  state.SetLabel(fmt::format("{} bytes", document().size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(boost::json::parse(document()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(parse_json);

// The JSON value lives to the end of the event, as in the feed task's scope: dropping it right
// after `parse_feed` leaves hundreds of freed blocks that the allocator merges again at the next
// large request, which costs more than the whole of `build_cue`.
void parse_to_pages(benchmark::State& state) {
  for (auto _ : state) {
    const boost::json::value value = boost::json::parse(document());
    auto feed = parse_feed(value);
    if (!feed) {
      state.SkipWithError(render(feed.error()).c_str());
      break;
    }
    const auto rows = build_cue(visible_queue(std::move(feed->orders)));
    benchmark::DoNotOptimize(paginate(rows, true));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(parse_to_pages);

// The part after parsing alone, to see where the difference between the two above goes.
void content_only(benchmark::State& state) {
  const boost::json::value value = boost::json::parse(document());
  for (auto _ : state) {
    auto feed = parse_feed(value);
    const auto rows = build_cue(visible_queue(std::move(feed->orders)));
    benchmark::DoNotOptimize(paginate(rows, true));
  }
}
BENCHMARK(content_only);

}  // namespace
