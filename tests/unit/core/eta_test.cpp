/*
 * Pins down how seconds become whole minutes of waiting, first for the sum over a list of orders
 * with estimate_eta(), then for a single number with seconds_to_eta_minutes(). Halves round away
 * from zero, results below zero become 0, and results past 32 bits stay at the largest value. One
 * order without a time leaves the whole estimate empty.
 */
#include "core/eta.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::vector<Order> ahead(const std::vector<std::optional<double>>& seconds) {
    std::vector<Order> orders;
    for (const auto& s : seconds) orders.push_back(Order{"id", {}, {}, OrderState::Other, s});
    return orders;
}

TEST(EstimateEta, SumsTheOrdersAhead) {
    struct Case {
        std::vector<std::optional<double>> seconds;
        std::optional<std::uint32_t> expected;
    };
    // The times are added before anything is clamped: 300 and -400 give -100 s and so 0 minutes,
    // where clamping each one first would give 5.
    const Case cases[] = {
        {{}, 0u},
        {{300.0}, 5u},
        {{300.0, 90.0}, 7u},  // 6.5 minutes goes up
        {{300.0, 90.0, std::nullopt}, std::nullopt},
        {{std::nullopt, 60.0}, std::nullopt},
        {{89.0}, 1u},
        {{90.0}, 2u},  // 1.5 goes up
        {{29.0}, 0u},
        {{30.0}, 1u},           // 0.5 goes up
        {{300.0, -400.0}, 0u},  // -1.67 minutes
        {{-90.0}, 0u},          // -1.5 goes to -2, then 0
        {{50.0, 40.0}, 2u},
        {{257698037700.0}, u32_max},  // exactly 2^32 - 1 minutes
        {{257698037760.0}, u32_max},  // one minute more saturates
        {{1e300}, u32_max},
        {{inf}, u32_max},
        {{-inf}, 0u},
        {{inf, -inf}, std::nullopt},  // NaN: nothing to estimate from
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.seconds));
        EXPECT_EQ(estimate_eta(ahead(c.seconds)), c.expected);
    }
}

TEST(SecondsToEtaMinutes, RoundsClampsSaturates) {
    struct Case {
        double seconds;
        std::uint32_t expected;
    };
    // NaN gives 0 here, while estimate_eta() answers a NaN sum with no value. The case of 60 *
    // 4294967294 s lies one minute below the top and must come out exact, not saturated.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {29.999, 0},
        {30.0, 1},
        {89.999, 1},
        {90.0, 2},
        {150.0, 3},
        {-29.0, 0},
        {-1e9, 0},
        {60.0 * 4294967294.0, u32_max - 1},
        {inf, u32_max},
        {-inf, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(seconds_to_eta_minutes(c.seconds), c.expected);
    }
}

}  // namespace
}  // namespace velmora
