// A plant queue that evolves on its own: vehicles arrive, their orders are produced one after
// the other, finished vehicles leave, some orders are withdrawn, the plant pauses now and then.
// Deterministic for a given seed on every platform (own generator, no std distributions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tools {

enum class Layout { Board, Interim };

struct SimOrder {
    std::string id;
    std::string plate;  // empty: sent as null in the interim layout, so the order number shows
    std::string number;
    std::string state;  // "production", "ready" or "delete"
    std::int64_t until_finished_s = 0;
    int ready_steps = 0;
};

// splitmix64: tiny, fast, and the same sequence everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform enough for a simulation: an integer in [low, high].
    std::int64_t between(std::int64_t low, std::int64_t high);
    bool chance(unsigned percent);

private:
    std::uint64_t state_;
};

class QueueSim {
public:
    explicit QueueSim(std::uint64_t seed);

    // One step of plant time. True when the queue or the plant status changed.
    bool step();

    // The whole current queue as one JSON document of the layout.
    std::string document(Layout layout) const;

    const std::vector<SimOrder>& orders() const { return orders_; }
    bool running() const { return running_; }

private:
    void arrive();
    bool advance_loading_bay();
    bool withdraw_one();
    std::string make_plate();
    std::size_t waiting() const;

    Rng rng_;
    std::vector<SimOrder> orders_;
    bool running_ = true;
    int pause_steps_left_ = 0;
    unsigned next_id_ = 1001;
};

}  // namespace velmora::tools
