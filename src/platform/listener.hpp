// The socket option that decides who may bind the web mirror's port besides its listener.
#pragma once

#include <cstddef>

namespace velmora::platform {

struct SocketOptionName {
    int level;
    int name;
    const char* text;  // for error messages
};

// Linux: SO_REUSEADDR. Without it a restarted velmora cannot bind its port for up to a minute
// while the connections the last run closed wait in TIME-WAIT; a port that another listener
// holds still fails to bind, so "port in use" is still reported.
// Windows: SO_EXCLUSIVEADDRUSE. SO_REUSEADDR means something else there: it would let another
// program bind the same port and take the page's connections.
SocketOptionName port_ownership_option();

// A boolean socket option whose level and name are known only at run time, in the shape that
// Asio's set_option and get_option take.
class RuntimeBoolOption {
public:
    RuntimeBoolOption(SocketOptionName option, bool value) : option_(option), value_(value ? 1 : 0) {}

    bool value() const { return value_ != 0; }

    template <class Protocol>
    int level(const Protocol&) const {
        return option_.level;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return option_.name;
    }
    template <class Protocol>
    int* data(const Protocol&) {
        return &value_;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value_;
    }
    // get_option's report of the length it wrote; an int option always fills the int.
    template <class Protocol>
    void resize(const Protocol&, std::size_t) {}

private:
    SocketOptionName option_;
    int value_;
};

}  // namespace velmora::platform
