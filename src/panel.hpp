// Putting one page on the LED panel by running the sender program once per line.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "async.hpp"
#include "cue.hpp"
#include "error.hpp"

namespace velmora {

inline constexpr std::chrono::seconds SENDER_TIMEOUT{5};

// Lines strictly one after another; the first failing line ends the page. When the caller
// abandons the wait (a lost race), the running sender is killed and reaped.
awaitable<Status> push_page(std::filesystem::path sender, std::string host, Page page);

}  // namespace velmora
