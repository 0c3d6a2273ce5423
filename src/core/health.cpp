/*
 * Turns a snapshot of the program's state into two reports: a JSON health body and a one-line
 * status text. The JSON takes two steps, a plain copy out of the snapshot and then the formatting,
 * which works from the copy alone; the status line is built straight from the snapshot. Both
 * repair ill-formed UTF-8 in the stored texts, and the status line also flattens control
 * characters and bounds each reason.
 */
#include "core/health.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/status_page.hpp"
#include "core/utf8.hpp"

namespace velmora {

namespace {

boost::json::string json_text(const std::string& text) {
    if (utf8::is_valid(text)) return boost::json::string(text);
    return boost::json::string(utf8::decode_lossy(text));
}

// An absent text becomes null while a present but empty one stays "", so a reader can tell the two
// apart.
boost::json::value text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json_text(*text);
}

// Takes a decoded code point, not a byte: 0x80 to 0x9F are controls as code points but ordinary
// continuation bytes inside UTF-8.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The reason as one line of valid UTF-8, cut to the bound.
std::string status_reason(std::string_view text) {
    std::string out;
    bool cut = false;
    while (!text.empty()) {
        const utf8::Sequence next = utf8::next_sequence(text);
        const std::string_view shown = !next.valid                   ? utf8::replacement_character
                                       : is_control(next.code_point) ? std::string_view(" ")
                                                                     : text.substr(0, next.length);
        // Counts the bytes written, not those read, since a replacement may be longer than what it
        // replaces. Exactly 160 bytes still fit; with 159 written, a three-byte character makes
        // 162 and is left out whole.
        if (out.size() + shown.size() > service_status_reason_max_bytes) {
            cut = true;
            break;
        }
        out.append(shown);
        text.remove_prefix(next.length);
    }
    if (cut) out.append("\u2026");
    return out;
}

}  // namespace

Health make_health(const Snapshot& snapshot) {
    Health health;
    health.data_ok = snapshot.data_ok;
    health.data_error = snapshot.data_error;
    health.panel_ok = snapshot.panel_ok;
    health.panel_error = snapshot.panel_error;
    health.updated = snapshot.updated;
    health.rows = snapshot.rows.size();
    health.plant_running = snapshot.plant_running;
    health.panel_lines = snapshot.panel_lines;
    return health;
}

std::string compose_health(const Health& health, std::uint64_t uptime_s) {
    // The object serializes its keys in insertion order, so the order of these assignments is the
    // order in the body.
    boost::json::object out;
    out["status"] = health.ok() ? "ok" : "degraded";
    out["data_ok"] = health.data_ok;
    out["data_error"] = text_or_null(health.data_error);
    out["panel_ok"] = health.panel_ok;
    out["panel_error"] = text_or_null(health.panel_error);
    out["updated"] = health.updated ? boost::json::value(format_updated(*health.updated)) : nullptr;
    out["rows"] = health.rows;
    // Tests whether a state is known, not what it is: a stopped plant gives false, an unknown one
    // null.
    out["plant_running"] = health.plant_running ? boost::json::value(*health.plant_running) : nullptr;
    if (health.panel_lines) {
        boost::json::array lines;
        for (const std::string& line : *health.panel_lines) lines.emplace_back(json_text(line));
        out["panel_lines"] = std::move(lines);
    } else {
        out["panel_lines"] = nullptr;
    }
    out["version"] = version_text;
    out["uptime_s"] = uptime_s;
    return boost::json::serialize(out);
}

std::string service_status(const Snapshot& snapshot) {
    std::string data;
    if (snapshot.data_ok) {
        const std::size_t rows = snapshot.rows.size();
        // The error is looked at only when the data is not OK, so one kept beside good data is not
        // shown.
        data = fmt::format("data OK, {} row{}", rows, rows == 1 ? "" : "s");
    } else if (snapshot.data_error) {
        data = "no data: " + status_reason(*snapshot.data_error);
    } else {
        data = "no data yet";
    }
    std::string panel;
    if (snapshot.panel_ok) {
        panel = "panel OK";
    } else if (snapshot.panel_error) {
        panel = "panel failing: " + status_reason(*snapshot.panel_error);
    } else {
        panel = "panel not pushed yet";
    }
    return data + "; " + panel;
}

}  // namespace velmora
