/*
 * Generates synthetic order queues from the loop index alone, so a given n gives the same bytes
 * and the same orders on every run. board_json writes its text directly with fmt, board_event
 * wraps that text in event framing, and visible_orders fills Order values without passing through
 * JSON. Both generators share the plate table and the formulas for id and time, but differ in
 * states and in which orders lack a plate.
 */
#include "board_event.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace velmora::bench {

namespace {

constexpr std::array<std::string_view, 8> plates = {
    "1AB 2345", "5T9 8812", "2ŽĎ 0071", "8SČ 4410", "3AK 7766", "4ŘÍ 1203", "7BC 0550", "6E2 9911",
};

constexpr std::array<std::string_view, 4> states = {"production", "ready", "production", "loading"};

}  // namespace

std::string board_json(std::size_t n) {
    std::string out = "{\"queue\":[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        // Overrides the table at i = 19, 39, 59 and so on.
        const std::string_view state = i % 20 == 19 ? "delete" : states[i % states.size()];
        const std::string id = fmt::format("{}", 240000 + i * 7);
        // i = 8 gives id 240056, no plate and the whole number 356 (60 + 296); the other branch
        // writes a fraction, so nine orders already cover both number forms.
        if (i % 9 == 8) {
            fmt::format_to(std::back_inserter(out), R"({{"id":"{}","plate":null,"state":"{}","until_finished_s":{}}})",
                           id, state, 60 + (i * 37) % 900);
        } else {
            fmt::format_to(std::back_inserter(out),
                           R"({{"id":"{}","plate":"{}","state":"{}","until_finished_s":{}.5}})", id,
                           plates[i % plates.size()], state, 60 + (i * 37) % 900);
        }
    }
    out += "],\"plant\":{\"running\":true}}";
    return out;
}

std::string board_event(std::size_t n) { return "data: " + board_json(n) + "\n\n"; }

std::vector<Order> visible_orders(std::size_t n) {
    std::vector<Order> orders;
    orders.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Order order;
        order.id = fmt::format("{}", 240000 + i * 7);
        order.plate = std::string(plates[i % plates.size()]);
        order.state = i % 2 == 0 ? OrderState::Production : OrderState::Ready;
        order.until_finished_s = 60.5 + static_cast<double>((i * 37) % 900);
        orders.push_back(std::move(order));
    }
    return orders;
}

}  // namespace velmora::bench
