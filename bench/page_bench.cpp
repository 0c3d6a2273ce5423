// The status page's composition from a snapshot, the part of a web request that is velmora's
// own; the HTTP side is measured against a reference server by bench/web_bench.sh.
#include <string>

#include <benchmark/benchmark.h>

#include "board_event.hpp"
#include "cue.hpp"
#include "model.hpp"
#include "page.hpp"

namespace {

using namespace velmora;

void BM_RenderIndex(benchmark::State& state) {
    SharedSnapshot snapshot;
    {
        auto guard = snapshot.write();
        guard->rows = build_cue(bench::visible_orders(static_cast<std::size_t>(state.range(0))));
        guard->data_ok = true;
        guard->panel_ok = true;
        guard->plant_running = true;
        guard->updated = LocalDateTime{2025, 3, 7, 6, 5, 9, 0, 3600};
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string page = render_index(snapshot);
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_RenderIndex)->Arg(0)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
