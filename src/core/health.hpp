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
// the page shows it), version and uptime_s. Every text is escaped by the JSON serializer, and
// first made valid UTF-8 (U+FFFD for an ill-formed sequence), which the serializer does not
// check: the body stays JSON whatever bytes reached the snapshot.
std::string compose_health(const Health& health, std::uint64_t uptime_s);

// Of each reason in the service status, at most this many bytes, cut at a whole character.
inline constexpr std::size_t service_status_reason_max_bytes = 160;

// The service manager's one-line status of the service (what "systemctl status" shows): the
// data side, then the panel side, such as "data OK, 6 rows; panel OK" or "no data: <reason>;
// panel failing: <reason>"; "no data yet" and "panel not pushed yet" before the first outcome.
// Valid UTF-8 whatever the texts hold, every control character a space (a line feed would
// start another field of the report), each reason cut to service_status_reason_max_bytes with
// "…" where it was cut.
std::string service_status(const Snapshot& snapshot);

}  // namespace velmora
