/*
 * Picks at compile time the socket option for port ownership, its text matching the name for error
 * messages.
 */
#include "platform/listener.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace velmora::platform {

SocketOptionName port_ownership_option() {
#ifdef _WIN32
    return {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, "SO_EXCLUSIVEADDRUSE"};
#else
    return {SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"};
#endif
}

}  // namespace velmora::platform
