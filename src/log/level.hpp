// How severe an event is, and the target velmora's own events carry.
#pragma once

#include <string_view>

namespace velmora {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view log_target = "velmora";

}  // namespace velmora
