#include "core/error.hpp"

#include "core/utf8.hpp"

namespace velmora {

Error Error::from_code(const std::error_code& ec) { return Error(utf8::decode_lossy(ec.message())); }

std::string Error::full_text() const {
    std::string text;
    for (const auto& message : chain_) {
        if (&message != &chain_.front()) text += ": ";
        text += message;
    }
    return text;
}

}  // namespace velmora
