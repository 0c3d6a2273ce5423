#include "core/eta.hpp"

#include <cmath>
#include <limits>

namespace velmora {

std::optional<std::uint32_t> estimate_eta(std::span<const Order> ahead) {
    double total_s = 0.0;
    for (const Order& order : ahead) {
        if (!order.until_finished_s) return std::nullopt;
        total_s += *order.until_finished_s;
    }
    return eta_for_total(total_s);
}

std::optional<std::uint32_t> eta_for_total(double total_s) {
    // Only +inf and -inf among the values give NaN: nothing can be estimated from that.
    if (std::isnan(total_s)) return std::nullopt;
    return seconds_to_eta_minutes(total_s);
}

std::uint32_t seconds_to_eta_minutes(double total_s) {
    constexpr std::uint32_t max_minutes = std::numeric_limits<std::uint32_t>::max();
    const double minutes = std::round(total_s / 60.0);
    if (!(minutes > 0.0)) return 0;  // negative totals, and NaN
    if (minutes >= static_cast<double>(max_minutes)) return max_minutes;
    return static_cast<std::uint32_t>(minutes);
}

}  // namespace velmora
