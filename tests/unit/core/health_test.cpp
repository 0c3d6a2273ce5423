#include "core/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/config.hpp"
#include "core/utf8.hpp"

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

// A snapshot text holding bytes that are not UTF-8, wherever they came from: the body stays
// JSON that a strict parser (Boost.JSON rejects invalid UTF-8) reads, each text shown with
// U+FFFD for every ill-formed sequence.
TEST(Health, BodyIsStrictJsonWhateverBytesTheTextsHold) {
    const std::vector<std::string> hostile = {
        "\xff",                    // never a UTF-8 byte
        "Location '\xc0\xaf'",     // overlong
        "\xed\xa0\x80 surrogate",  // encoded surrogate
        "cut \xe2\x82",            // a sequence cut short at the end
        "\xf4\x90\x80\x80 past U+10FFFF",
        std::string("nul \0 and \x1b[31m escape", 22),
    };
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        Snapshot snapshot;
        snapshot.data_error = text;
        snapshot.panel_error = text;
        snapshot.panel_lines = PanelPage{text, text, "", text};
        boost::json::error_code ec;
        const boost::json::value body = boost::json::parse(compose_health(make_health(snapshot), 1), ec);
        ASSERT_FALSE(ec) << ec.message();
        const std::string shown = utf8::decode_lossy(text);
        EXPECT_EQ(body.at("data_error").as_string(), shown);
        EXPECT_EQ(body.at("panel_error").as_string(), shown);
        EXPECT_EQ(body.at("panel_lines").at(0).as_string(), shown);
        EXPECT_EQ(body.at("panel_lines").at(3).as_string(), shown);
    }
}

Snapshot with(bool data_ok, std::size_t rows, std::optional<std::string> data_error, bool panel_ok,
              std::optional<std::string> panel_error) {
    Snapshot s;
    s.data_ok = data_ok;
    s.rows.resize(rows);
    s.data_error = std::move(data_error);
    s.panel_ok = panel_ok;
    s.panel_error = std::move(panel_error);
    return s;
}

TEST(ServiceStatus, SaysHowTheDataAndThePanelAre) {
    struct Case {
        Snapshot snapshot;
        std::string status;
    };
    const Case cases[] = {
        {Snapshot{}, "no data yet; panel not pushed yet"},
        {with(true, 6, std::nullopt, true, std::nullopt), "data OK, 6 rows; panel OK"},
        {with(true, 1, std::nullopt, true, std::nullopt), "data OK, 1 row; panel OK"},
        {with(true, 0, std::nullopt, false, std::nullopt), "data OK, 0 rows; panel not pushed yet"},
        // A stored error beside OK is an old one: the state is what counts.
        {with(true, 2, "old", true, "old"), "data OK, 2 rows; panel OK"},
        {with(false, 3, "stream connect failed: connecting to 127.0.0.1:1: Connection refused", false,
              "failed to spawn zentavo: No such file or directory"),
         "no data: stream connect failed: connecting to 127.0.0.1:1: Connection refused; "
         "panel failing: failed to spawn zentavo: No such file or directory"},
        {with(false, 0, std::nullopt, true, std::nullopt), "no data yet; panel OK"},
        // One line: a line feed would start another field of the report (here READY=1).
        {with(false, 0, "a\nREADY=1\r\tb\x7f\u0085c", true, std::nullopt), "no data: a READY=1  b  c; panel OK"},
        {with(false, 0, "Location '\xff\xc0\xaf'", false, "přes č"),
         "no data: Location '\ufffd\ufffd\ufffd'; panel failing: přes č"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(service_status(c.snapshot), c.status);
    }
}

TEST(ServiceStatus, LongReasonsAreCutAtWholeCharacters) {
    // 159 bytes of ASCII and then two-byte letters: the cut falls inside the first of them.
    const std::string reason = std::string(159, 'x') + "ččč";
    const std::string status = service_status(with(false, 0, reason, false, std::string(500, 'y')));
    EXPECT_EQ(status, "no data: " + std::string(159, 'x') +
                          "\u2026; panel failing: " + std::string(service_status_reason_max_bytes, 'y') + "\u2026");
    // Exactly at the bound: nothing is cut.
    EXPECT_EQ(service_status(with(false, 0, std::string(160, 'x'), true, std::nullopt)),
              "no data: " + std::string(160, 'x') + "; panel OK");
    // Replacements count at their own length.
    const std::string bad = service_status(with(false, 0, std::string(100, '\xff'), true, std::nullopt));
    EXPECT_TRUE(utf8::is_valid(bad));
    EXPECT_EQ(
        bad, "no data: " + [] {
            std::string s;
            for (int i = 0; i < 53; ++i) s += "\ufffd";
            return s;
        }() + "\u2026; panel OK");
}

}  // namespace
}  // namespace velmora
