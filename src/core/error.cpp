#include "core/error.hpp"

#include "core/fault.hpp"
#include "core/utf8.hpp"

namespace velmora {

Error Error::from_code(const std::error_code& ec) { return Error(utf8::decode_lossy(ec.message())); }

std::string Error::full_text() const {
    std::string text;
    for (const auto& message : chain_) {
        // Compared by address, so equal messages still get separators.
        if (&message != &chain_.front()) text += ": ";
        text += message;
    }
    return text;
}

void panic_value_of_error(const Error& error, std::source_location where) {
    panic("value of a Result that holds an error: " + error.full_text(), where);
}

void panic_error_of_value(std::source_location where) { panic("error of a Result that holds a value", where); }

void panic_error_of_success(std::source_location where) { panic("error of a successful Status", where); }

}  // namespace velmora
