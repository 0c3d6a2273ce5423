// Errors as values: a chain of context messages, outermost first.
//
// Result and Status check every access in every build: value() of an error, error() of a value
// and error() of a success each panic (core/fault.hpp), and a value taken from an error carries
// that error's text in the panic's message, so the fault the caller skipped is not lost.
#pragma once

#include <optional>
#include <source_location>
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

// The panics of a wrong access, out of line so that each accessor stays one test and a call.
[[noreturn]] void panic_value_of_error(const Error& error, std::source_location where);
[[noreturn]] void panic_error_of_value(std::source_location where);
[[noreturn]] void panic_error_of_success(std::source_location where);

// A value or an Error. A small stand-in for std::expected, which C++20 lacks.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Each accessor panics on the other alternative (see the top of this file); the default
    // argument makes the panic name the caller's line.
    using Where = std::source_location;
    // One line per accessor, its check beside the access.
    // clang-format off
    T& value(Where where = Where::current()) & { check_value(where); return *std::get_if<0>(&state_); }
    const T& value(Where where = Where::current()) const& { check_value(where); return *std::get_if<0>(&state_); }
    T&& value(Where where = Where::current()) && { check_value(where); return std::move(*std::get_if<0>(&state_)); }
    // clang-format on
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // One line per accessor, its check beside the access.
    // clang-format off
    Error& error(Where where = Where::current()) & { check_error(where); return *std::get_if<1>(&state_); }
    const Error& error(Where where = Where::current()) const& { check_error(where); return *std::get_if<1>(&state_); }
    Error&& error(Where where = Where::current()) && { check_error(where); return std::move(*std::get_if<1>(&state_)); }
    // clang-format on

private:
    void check_value(Where where) const {
        if (!ok()) panic_value_of_error(*std::get_if<1>(&state_), where);
    }
    void check_error(Where where) const {
        if (ok()) panic_error_of_value(where);
    }

    std::variant<T, Error> state_;
};

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Each accessor panics on success (see the top of this file).
    using Where = std::source_location;
    // One line per accessor, its check beside the access.
    // clang-format off
    Error& error(Where where = Where::current()) & { check_error(where); return *error_; }
    const Error& error(Where where = Where::current()) const& { check_error(where); return *error_; }
    Error&& error(Where where = Where::current()) && { check_error(where); return std::move(*error_); }
    // clang-format on

private:
    void check_error(Where where) const {
        if (ok()) panic_error_of_success(where);
    }

    // Empty on success, which then costs no allocation.
    std::optional<Error> error_;
};

}  // namespace velmora
