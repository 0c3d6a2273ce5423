#include "app/test_faults.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr std::string_view poisoned_lock = "poisoned lock";

void poison(SharedSnapshot& snapshot) {
    try {
        const auto guard = snapshot.write();
        throw std::runtime_error("writer failed with the lock held");
    } catch (const std::runtime_error&) {
        // The guard has seen the exception leave; that is all it takes.
    }
}

}  // namespace

awaitable<void> with_test_fault(std::string_view task, awaitable<void> body, SnapshotHandle snapshot) {
    const char* chosen = std::getenv("VELMORA_TEST_FAULT");
    const std::string_view fault = chosen != nullptr ? chosen : "";
    if (fault == task) throw std::logic_error(fmt::format("fault injected into the {}", task));
    if (fault == poisoned_lock && snapshot) poison(*snapshot);
    co_await std::move(body);
}

}  // namespace velmora
