// Internal faults made on purpose, so that the end-to-end tests can show what one does to the
// process. Only test builds (VELMORA_TEST_HOOKS, on with VELMORA_TESTS) compile them in; a
// release build hands every task through unchanged and reads no variable for it.
#pragma once

#include <string_view>

#include "core/model.hpp"
#include "platform/async.hpp"

namespace velmora {

#ifdef VELMORA_TEST_HOOKS
// VELMORA_TEST_FAULT names a task ("stream loop", "panel loop", "signal watcher", "quit file
// watcher", "web server"): that task then throws as it starts. "poisoned lock" poisons the
// snapshot lock, when one is given, as the task starts, as a writer that failed half way
// would; the tasks then meet it at their next access.
awaitable<void> with_test_fault(std::string_view task, awaitable<void> body, SnapshotHandle snapshot = nullptr);
#else
inline awaitable<void> with_test_fault(std::string_view, awaitable<void> body, const SnapshotHandle& = nullptr) {
    return body;
}
#endif

}  // namespace velmora
