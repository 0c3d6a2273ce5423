/*
 * Simulates a plant's vehicle queue and renders it as JSON. The constructor fills the queue; each
 * step then removes withdrawn orders, moves the head of the queue on or counts down a pause, and
 * may add or withdraw an order. Its result says whether there is something new to send, and
 * document renders the current state in either layout. All chance comes from one generator, so a
 * seed fixes the whole run, and adding, removing or reordering a draw changes every run after it.
 */
#include "queue_sim.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace velmora::tools {

namespace json = boost::json;

namespace {

// One step is this much plant time: a demo should show vehicles moving within a minute.
constexpr std::int64_t production_per_step_s = 60;
constexpr std::size_t min_waiting = 3;
constexpr std::size_t max_orders = 10;
constexpr unsigned arrival_percent_running = 30;
constexpr unsigned arrival_percent_paused = 15;
constexpr unsigned withdraw_percent = 5;
constexpr unsigned pause_percent = 4;
constexpr unsigned no_plate_percent = 10;
// An order that turns ready gets this count. The next running step lowers it to 1 and changes
// nothing; the one after reaches 0 and removes the order.
constexpr int ready_steps = 2;
constexpr std::size_t initial_orders = 6;

constexpr std::array<std::string_view, 16> towns = {
    "Žďár",   "Kůň",     "Říčany", "Čáslav", "Plzeň", "Ústí",    "Třeboň", "Kolín",
    "Hořice", "Šumperk", "Žatec",  "Děčín",  "Jičín", "Příbram", "Tábor",  "Beroun",
};

// Too long for a panel line with a position and an ETA: the first loses its ETA (and, from
// position 10 on, its last letters), the second always loses its tail.
constexpr std::array<std::string_view, 2> long_names = {
    "Stavby Dvořák Ústí n. Labem 12",
    "Betonárna Hořice – Žďár nad Sázavou",
};

// This string and the next are indexed by byte, so they have to stay plain ASCII.
constexpr std::string_view region_letters = "ABCEHJKLMPSTUZ";
constexpr std::string_view series_chars = "ABCDEFHJKLMNPRSTUVXYZ0123456789";

json::value optional_text(const std::string& text) {
    if (text.empty()) return nullptr;
    return json::value(text);
}

json::object plant_object(bool running) {
    json::object plant;
    plant["running"] = running;
    return plant;
}

}  // namespace

// SplitMix64: the state moves on by a constant and a mixed copy is returned. Unsigned arithmetic
// wraps, so equal seeds give equal sequences on every platform.
std::uint64_t Rng::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Both ends are included, and high must not be below low. For 4 to 8 the span is 5, so a draw of
// 13 gives 4 + 13 % 5 = 7.
std::int64_t Rng::between(std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<std::int64_t>(next() % span);
}

bool Rng::chance(unsigned percent) { return next() % 100 < percent; }

QueueSim::QueueSim(std::uint64_t seed) : rng_(seed) {
    for (std::size_t i = 0; i < initial_orders; ++i) arrive();
}

bool QueueSim::step() {
    // A withdrawn order is sent once with its "delete" state, then it is gone.
    bool changed = std::erase_if(orders_, [](const SimOrder& o) { return o.state == "delete"; }) > 0;

    if (running_) {
        // The call stands first so that an earlier change cannot short-circuit it away.
        changed = advance_loading_bay() || changed;
        if (rng_.chance(pause_percent)) {
            running_ = false;
            // A pause of 4 ends on the fourth step after this one; production moves again on the
            // step after that.
            pause_steps_left_ = static_cast<int>(rng_.between(4, 8));
            changed = true;
        }
    } else if (--pause_steps_left_ <= 0) {
        running_ = true;
        changed = true;
    }

    const unsigned arrival_percent = running_ ? arrival_percent_running : arrival_percent_paused;
    // With fewer than three waiting, an order arrives without a draw. The limit of 10 comes first
    // and holds in every case.
    if (orders_.size() < max_orders && (waiting() < min_waiting || rng_.chance(arrival_percent))) {
        arrive();
        changed = true;
    }
    if (rng_.chance(withdraw_percent)) changed = withdraw_one() || changed;
    return changed;
}

void QueueSim::arrive() {
    SimOrder order;
    order.id = fmt::format("Z{}", next_id_);
    order.number = fmt::format("ZAK-{}", next_id_);
    ++next_id_;
    if (!rng_.chance(no_plate_percent)) order.plate = make_plate();
    order.state = "production";
    // Gives 60 to 480 s in tens, which is one to eight steps at the loading bay.
    order.until_finished_s = rng_.between(6, 48) * 10;
    orders_.push_back(std::move(order));
}

// Only the order at the loading bay (the head of the queue) is being produced.
bool QueueSim::advance_loading_bay() {
    if (orders_.empty()) return false;
    SimOrder& head = orders_.front();
    if (head.state == "ready") {
        if (--head.ready_steps > 0) return false;
        orders_.erase(orders_.begin());
        return true;
    }
    // Stops at zero: 70 s becomes 10 s, then 0, and the order is ready.
    head.until_finished_s = std::max<std::int64_t>(0, head.until_finished_s - production_per_step_s);
    if (head.until_finished_s == 0) {
        head.state = "ready";
        head.ready_steps = ready_steps;
    }
    return true;
}

bool QueueSim::withdraw_one() {
    std::vector<std::size_t> candidates;
    // Starts at 1, so the order at the loading bay is not withdrawn.
    for (std::size_t i = 1; i < orders_.size(); ++i) {
        if (orders_[i].state == "production") candidates.push_back(i);
    }
    if (candidates.empty()) return false;
    const auto pick = static_cast<std::size_t>(rng_.between(0, static_cast<std::int64_t>(candidates.size()) - 1));
    orders_[candidates[pick]].state = "delete";
    return true;
}

std::string QueueSim::make_plate() {
    const auto kind = rng_.between(0, 99);
    // Of 100 values, 4 give a long name, the next 46 a town with a number, and the remaining 50 a
    // registration such as "4AB 0123".
    if (kind < 4) return std::string(long_names[static_cast<std::size_t>(rng_.between(0, long_names.size() - 1))]);
    if (kind < 50) {
        std::string plate(towns[static_cast<std::size_t>(rng_.between(0, towns.size() - 1))]);
        plate += fmt::format(" {}", rng_.between(1, 99));
        if (rng_.chance(25)) plate += static_cast<char>('A' + rng_.between(0, 2));
        return plate;
    }
    std::string plate;
    // One draw per statement keeps the order of the draws fixed; within a single expression the
    // compiler could choose it.
    plate += static_cast<char>('1' + rng_.between(0, 8));
    plate += region_letters[static_cast<std::size_t>(rng_.between(0, region_letters.size() - 1))];
    plate += series_chars[static_cast<std::size_t>(rng_.between(0, series_chars.size() - 1))];
    plate += ' ';
    for (int i = 0; i < 4; ++i) plate += static_cast<char>('0' + rng_.between(0, 9));
    return plate;
}

std::size_t QueueSim::waiting() const {
    return static_cast<std::size_t>(
        std::count_if(orders_.begin(), orders_.end(), [](const SimOrder& o) { return o.state != "delete"; }));
}

std::string QueueSim::document(Layout layout) const {
    json::array list;
    for (const auto& order : orders_) {
        json::object item;
        item["id"] = order.id;
        if (layout == Layout::Board) {
            item["plate"] = optional_text(order.plate);
        } else {
            item["vehicle_identification_number"] = optional_text(order.plate);
            item["Number"] = order.number;
        }
        item["state"] = order.state;
        item["until_finished_s"] = order.until_finished_s;
        list.push_back(std::move(item));
    }
    json::object doc;
    doc[layout == Layout::Board ? "queue" : "data"] = std::move(list);
    doc["plant"] = plant_object(running_);
    return json::serialize(doc);
}

}  // namespace velmora::tools
