/*
 * Flattens an error's chain into one string.
 */
#include "core/error.hpp"

namespace velmora {

std::string Error::full_text() const {
    std::string text;
    for (const auto& message : chain_) {
        // Compared by address, so equal messages still get separators.
        if (&message != &chain_.front()) text += ": ";
        text += message;
    }
    return text;
}

}  // namespace velmora
