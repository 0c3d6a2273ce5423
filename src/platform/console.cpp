#include "platform/console.hpp"

namespace velmora::platform {

#ifdef _WIN32
void prepare_console() {}
#else
void prepare_console() {}
#endif

}  // namespace velmora::platform
