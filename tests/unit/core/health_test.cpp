#include "core/health.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"

namespace velmora {
namespace {

// 7 March 2025, 6:05:09.999999 in the morning, at UTC+1: the page shows whole seconds.
constexpr LocalDateTime march_7_at_6_05_09{2025, 3, 7, 6, 5, 9, 999999, 3600};

// The whole JSON text in each state: the fields in their order, null for what is not known,
// "ok" only while the data and the panel both are, texts escaped by the serializer.
TEST(Health, JsonOfEachState) {
    const std::string version(version_text);
    struct Case {
        const char* name;
        Snapshot snapshot;
        std::uint64_t uptime_s;
        bool ok;
        std::string json;
    };
    Snapshot healthy;
    healthy.data_ok = true;
    healthy.panel_ok = true;
    healthy.updated = march_7_at_6_05_09;
    healthy.rows = {CueRow{1, "1A2 3456", 12, OrderState::Production},
                    CueRow{2, "B&B", std::nullopt, OrderState::Ready}};
    healthy.plant_running = true;
    healthy.panel_lines = PanelPage{"1 1A2 3456 12m", "2 B&B ???", "", ""};

    Snapshot data_failing = healthy;
    data_failing.data_ok = false;
    data_failing.data_error = "stream connect failed: \"mgr\\1\"\x01 v Plzni\n";
    data_failing.plant_running = false;

    Snapshot panel_failing = healthy;
    panel_failing.panel_ok = false;
    panel_failing.panel_error = "zentavo line 1 (var 1) failed: exit code: 3: <mrtvý>";

    Snapshot ok_with_a_stored_error = healthy;
    ok_with_a_stored_error.data_error = "old";

    const Case cases[] = {
        {"before the first feed and push", Snapshot{}, 0, false,
         R"({"status":"degraded","data_ok":false,"data_error":null,"panel_ok":false,"panel_error":null,)"
         R"("updated":null,"rows":0,"plant_running":null,"panel_lines":null,"version":")" +
             version + R"(","uptime_s":0})"},
        {"healthy", healthy, 86400, true,
         R"({"status":"ok","data_ok":true,"data_error":null,"panel_ok":true,"panel_error":null,)"
         R"("updated":"2025-03-07 06:05:09","rows":2,"plant_running":true,)"
         R"("panel_lines":["1 1A2 3456 12m","2 B&B ???","",""],"version":")" +
             version + R"(","uptime_s":86400})"},
        {"data failing, plant stopped", data_failing, 7, false,
         R"({"status":"degraded","data_ok":false,"data_error":"stream connect failed: \"mgr\\1\"\u0001 v Plzni\n",)"
         R"("panel_ok":true,"panel_error":null,"updated":"2025-03-07 06:05:09","rows":2,"plant_running":false,)"
         R"("panel_lines":["1 1A2 3456 12m","2 B&B ???","",""],"version":")" +
             version + R"(","uptime_s":7})"},
        {"panel failing", panel_failing, 7, false,
         R"({"status":"degraded","data_ok":true,"data_error":null,"panel_ok":false,)"
         R"("panel_error":"zentavo line 1 (var 1) failed: exit code: 3: <mrtvý>",)"
         R"("updated":"2025-03-07 06:05:09","rows":2,"plant_running":true,)"
         R"("panel_lines":["1 1A2 3456 12m","2 B&B ???","",""],"version":")" +
             version + R"(","uptime_s":7})"},
        {"both OK with an old error stored", ok_with_a_stored_error, 7, true,
         R"({"status":"ok","data_ok":true,"data_error":"old","panel_ok":true,"panel_error":null,)"
         R"("updated":"2025-03-07 06:05:09","rows":2,"plant_running":true,)"
         R"("panel_lines":["1 1A2 3456 12m","2 B&B ???","",""],"version":")" +
             version + R"(","uptime_s":7})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Health health = make_health(c.snapshot);
        EXPECT_EQ(health.ok(), c.ok);
        EXPECT_EQ(compose_health(health, c.uptime_s), c.json);
    }
}

}  // namespace
}  // namespace velmora
