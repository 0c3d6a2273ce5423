// The feed path per manager event, against Boost.JSON parsing the same document alone, and
// the growth of build_cue with the queue's length.
//
// Both sides of the comparison count the JSON document's bytes, so their bytes/s ratio is
// the inverse ratio of their times per event.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "board_event.hpp"
#include "core/cue.hpp"
#include "core/model.hpp"
#include "core/sse.hpp"
#include "io/stream_loop.hpp"

namespace {

using namespace velmora;

// What the stream client does with one event: frame it, check and read it, decode it, and
// what the stream loop's callback does with the feed.
void BM_FeedPath(benchmark::State& state) {
    const std::size_t orders = static_cast<std::size_t>(state.range(0));
    const std::string event = bench::board_event(orders);
    const std::size_t json_bytes = bench::board_json(orders).size();
    SharedSnapshot snapshot;
    EventFramer framer;
    for (auto _ : state) {
        framer.append(event);
        // Until the buffer holds no complete event, as the stream client does after each chunk.
        std::size_t delivered = 0;
        while (true) {
            auto framed = framer.next_event();
            if (!framed) break;
            if (!*framed) break;
            auto feed = parse_sse_event(**framed);
            if (!feed || !*feed) break;
            store_feed(snapshot, std::move(**feed));
            ++delivered;
        }
        if (delivered != 1) {
            state.SkipWithError("the event was not framed and decoded");
            break;
        }
    }
    if (snapshot.read()->rows.empty() && orders > 0) state.SkipWithError("no rows were stored");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_bytes));
    state.counters["orders"] = static_cast<double>(orders);
}

void BM_JsonParseReference(benchmark::State& state) {
    const std::size_t orders = static_cast<std::size_t>(state.range(0));
    const std::string json = bench::board_json(orders);
    for (auto _ : state) {
        boost::json::value value = boost::json::parse(json);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
    state.counters["orders"] = static_cast<double>(orders);
}

void BM_BuildCue(benchmark::State& state) {
    const std::size_t orders = static_cast<std::size_t>(state.range(0));
    const std::vector<Order> visible = bench::visible_orders(orders);
    for (auto _ : state) {
        std::vector<CueRow> rows = build_cue(visible);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetComplexityN(state.range(0));
    // Seconds per order, shown in the time unit of the run.
    state.counters["per_order"] = benchmark::Counter(static_cast<double>(orders),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_FeedPath)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParseReference)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildCue)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
