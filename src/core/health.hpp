// The web mirror's health check: what a monitor reads at "/health", copied out of the snapshot,
// and its JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/model.hpp"

namespace velmora {

struct Health {
    bool data_ok = false;
    std::optional<std::string> data_error;
    bool panel_ok = false;
    std::optional<std::string> panel_error;
    std::optional<LocalDateTime> updated;
    std::size_t rows = 0;
    std::optional<bool> plant_running;
    std::optional<PanelPage> panel_lines;

    // "ok" (and 200) exactly when both the data and the panel are OK; "degraded" (and 503) else.
    bool ok() const { return data_ok && panel_ok; }
};

// Copies what the check shows; the caller holds the read lock, so nothing is formatted here.
Health make_health(const Snapshot& snapshot);

// One JSON object: status, the health fields in the order above (absent ones null; the time as
// the page shows it), version and uptime_s. Every text is escaped by the JSON serializer.
std::string compose_health(const Health& health, std::uint64_t uptime_s);

}  // namespace velmora
