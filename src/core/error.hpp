// Errors as values: a chain of context messages, outermost first.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The system's own text for the code: never system_error::what(), which may append
    // library source locations. Made valid UTF-8 (U+FFFD for what is not): Windows words its
    // messages in the system's ANSI code page.
    static Error from_code(const std::error_code& ec);

    // Wraps this error in an outer context message.
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

    // Adds a remark in parentheses to the innermost message, so that the full text ends with
    // it: "stream ended (the manager answered text/html, ...)".
    Error& remark(std::string_view text) & {
        chain_.back().append(" (").append(text).append(")");
        return *this;
    }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // The messages joined by ": ", outermost first.
    std::string full_text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// A value or an Error. A small stand-in for std::expected, which C++20 lacks.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // One line per accessor, its check beside the access.
    // clang-format off
    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    // clang-format on
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // One line per accessor, its check beside the access.
    // clang-format off
    Error& error() & { assert(!ok()); return std::get<1>(state_); }
    const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }
    // clang-format on

private:
    std::variant<T, Error> state_;
};

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    // One line per accessor, its check beside the access.
    // clang-format off
    Error& error() & { assert(error_); return *error_; }
    const Error& error() const& { assert(error_); return *error_; }
    Error&& error() && { assert(error_); return std::move(*error_); }
    // clang-format on

private:
    // Empty on success, which then costs no allocation.
    std::optional<Error> error_;
};

}  // namespace velmora
