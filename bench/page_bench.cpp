// The status page's composition from a snapshot and the health check, the parts of a web
// request that are velmora's own; the HTTP side is measured against a reference server by
// bench/web_bench.sh.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "board_event.hpp"
#include "core/cue.hpp"
#include "core/model.hpp"
#include "core/status_page.hpp"
#include "core/web_router.hpp"

namespace {

using namespace velmora;

SnapshotHandle filled_snapshot(std::size_t orders) {
    auto snapshot = std::make_shared<SharedSnapshot>();
    auto guard = snapshot->write();
    guard->rows = build_cue(bench::visible_orders(orders));
    guard->data_ok = true;
    guard->panel_ok = true;
    guard->plant_running = true;
    guard->updated = LocalDateTime{2025, 3, 7, 6, 5, 9, 0, 3600};
    return snapshot;
}

void report_page(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

// Composed afresh, as for the first request after each write to the snapshot.
void BM_RenderIndex(benchmark::State& state) {
    const SnapshotHandle snapshot = filled_snapshot(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string page = render_index(*snapshot);
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    report_page(state, bytes);
}

// Every other request: the read lock and the version check.
void BM_CachedPage(benchmark::State& state) {
    StatusPageCache cache(filled_snapshot(static_cast<std::size_t>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto page = cache.page();
        bytes = page->size();
        benchmark::DoNotOptimize(page.get());
    }
    report_page(state, bytes);
}

// The health check, composed for every request: the read lock, the copy, the JSON.
void BM_HealthCheck(benchmark::State& state) {
    const WebState web{filled_snapshot(static_cast<std::size_t>(state.range(0))), std::chrono::steady_clock::now()};
    web.snapshot->write()->panel_lines = PanelPage{"1 P1 1m", "2 P2 2m", "3 P3 3m", "4 P4 4m"};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const WebResponse response = health(web, std::chrono::steady_clock::now());
        bytes = response.body_text().size();
        benchmark::DoNotOptimize(response.body.get());
    }
    report_page(state, bytes);
}

BENCHMARK(BM_RenderIndex)->Arg(0)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedPage)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthCheck)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
