#include "core/health.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/config.hpp"
#include "core/status_page.hpp"

namespace velmora {

namespace {

boost::json::value text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return boost::json::value(*text);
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
    boost::json::object out;
    out["status"] = health.ok() ? "ok" : "degraded";
    out["data_ok"] = health.data_ok;
    out["data_error"] = text_or_null(health.data_error);
    out["panel_ok"] = health.panel_ok;
    out["panel_error"] = text_or_null(health.panel_error);
    out["updated"] = health.updated ? boost::json::value(format_updated(*health.updated)) : nullptr;
    out["rows"] = health.rows;
    out["plant_running"] = health.plant_running ? boost::json::value(*health.plant_running) : nullptr;
    if (health.panel_lines) {
        boost::json::array lines;
        for (const std::string& line : *health.panel_lines) lines.emplace_back(line);
        out["panel_lines"] = std::move(lines);
    } else {
        out["panel_lines"] = nullptr;
    }
    out["version"] = version_text;
    out["uptime_s"] = uptime_s;
    return boost::json::serialize(out);
}

}  // namespace velmora
