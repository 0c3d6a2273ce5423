/*
 * Checks how an Error builds its chain of messages, how Result and Status carry a success or an
 * Error, and what happens when the side that is not there is read. A wrong access throws
 * PanicUnwind, and panic_of turns that into a string the tests can compare. The last test also
 * installs a reporter that writes the caller's location to the shared reported_where.
 */
#include "core/error.hpp"

#include "core/fault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <source_location>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

// The context added last is the outermost, so it comes first in chain() and is what message()
// returns.
TEST(Error, ContextPrependsOuterMessages) {
    const Error error = Error("connection refused").context("stream connect failed").context("manager");
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"manager", "stream connect failed", "connection refused"}));
    EXPECT_EQ(error.message(), "manager");
    EXPECT_EQ(error.full_text(), "manager: stream connect failed: connection refused");
}

TEST(Error, ContextOnLvalueChangesThatError) {
    Error error("inner");
    // The returned reference is dropped, so the check below holds only if the call changed error
    // itself.
    error.context("outer");
    EXPECT_EQ(error.full_text(), "outer: inner");
}

TEST(Error, FullTextKeepsEveryMessageAsItIs) {
    struct Case {
        std::vector<std::string> outer_to_inner;
        std::string full_text;
    };
    // Empty messages keep their separator, so "a" around "" gives "a: ". A message that itself
    // contains ": " stays one entry of chain().
    const Case cases[] = {
        {{"only"}, "only"},         {{""}, ""},
        {{"a", ""}, "a: "},         {{"", "b"}, ": b"},
        {{"x: y", "z"}, "x: y: z"}, {{"Žluťoučký kůň", "úpěl"}, "Žluťoučký kůň: úpěl"},
    };
    for (const auto& c : cases) {
        // The innermost message makes the Error and the rest wrap it from the inside out, hence
        // rbegin() + 1. Each case needs at least one message for back().
        Error error(c.outer_to_inner.back());
        for (auto it = c.outer_to_inner.rbegin() + 1; it != c.outer_to_inner.rend(); ++it) error.context(*it);
        EXPECT_EQ(error.full_text(), c.full_text);
        EXPECT_EQ(error.chain(), c.outer_to_inner);
    }
}

TEST(Error, FromCodeUsesTheCodesOwnMessage) {
    const std::error_code ec(ENOENT, std::generic_category());
    const Error error = Error::from_code(ec);
    // Compared with the code's own message, since the wording for ENOENT depends on the platform.
    EXPECT_EQ(error.full_text(), ec.message());
    EXPECT_FALSE(error.message().empty());
}

TEST(Result, HoldsValueOrError) {
    Result<int> good(7);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);

    Result<int> bad(Error("broken").context("reading"));
    // ASSERT ends the test here if bad holds a value, because error() would then panic.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full_text(), "reading: broken");
}

TEST(Result, MovesOutItsValue) {
    Result<std::vector<int>> result(std::vector<int>{1, 2, 3});
    const std::vector<int> taken = std::move(result).value();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

TEST(Status, DefaultIsSuccessAndErrorIsFailure) {
    EXPECT_TRUE(Status().ok());
    const Status failed(Error("disk full"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "disk full");
}

// The fault a wrong access raises: its message, or a test failure when none is raised.
std::string panic_of(const std::function<void()>& access) {
    try {
        access();
    } catch (const PanicUnwind& fault) {
        return fault.what();
    }
    ADD_FAILURE() << "the access did not panic";
    return {};
}

TEST(CheckedAccess, WrongAlternativePanicsWithTheHiddenErrorsText) {
    Result<int> bad(Error("no such file").context("reading velmora.hjson"));
    const Result<int>& bad_const = bad;
    Result<std::string> good(std::string("text"));
    const Status success;
    const std::string hidden = "value of a Result that holds an error: reading velmora.hjson: no such file";
    struct Case {
        const char* access;
        std::function<void()> call;
        std::string message;
    };
    // The lambdas capture by reference, so the moved cases work on the same bad and good that are
    // checked after the loop. The panic comes before anything is moved out of them.
    const Case cases[] = {
        {"value()", [&] { (void)bad.value(); }, hidden},
        {"const value()", [&] { (void)bad_const.value(); }, hidden},
        {"moved value()", [&] { (void)std::move(bad).value(); }, hidden},
        {"operator*", [&] { (void)*bad; }, hidden},
        {"operator->", [&] { (void)bad.operator->(); }, hidden},
        {"error() of a value", [&] { (void)good.error(); }, "error of a Result that holds a value"},
        {"moved error() of a value", [&] { (void)std::move(good).error(); }, "error of a Result that holds a value"},
        {"error() of a success", [&] { (void)success.error(); }, "error of a successful Status"},
        {"moved error() of a success", [&] { (void)Status().error(); }, "error of a successful Status"},
    };
    for (const auto& c : cases) EXPECT_EQ(panic_of(c.call), c.message) << c.access;
    // A wrong access leaves the Result as it was.
    EXPECT_EQ(bad.error().full_text(), "reading velmora.hjson: no such file");
    EXPECT_EQ(good.value(), "text");
}

// The reporter sees the caller's line, where the unchecked access is, not a line of error.hpp.
std::source_location reported_where;
void record_where(std::string_view, std::source_location where) noexcept { reported_where = where; }

TEST(CheckedAccess, PanicNamesTheCallersLine) {
    set_fault_reporter(record_where);
    const Status failed(Error("disk full"));
    const Result<int> bad(Error("broken"));
    // __LINE__ + 1 is the line of the next statement, so nothing may be put between the two.
    const auto status_line = __LINE__ + 1;
    (void)panic_of([] { (void)Status().error(); });
    // Copied now, because the second panic overwrites reported_where.
    const auto status_where = reported_where;
    const auto result_line = __LINE__ + 1;
    (void)panic_of([&] { (void)bad.value(); });
    // Takes record_where out again before the checks, so panics in other tests do not reach it.
    set_fault_reporter(nullptr);
    EXPECT_EQ(status_where.line(), status_line);
    EXPECT_EQ(reported_where.line(), result_line);
    // The file is checked as well, since a line of another file could have the same number.
    EXPECT_NE(std::string_view(reported_where.file_name()).find("error_test.cpp"), std::string_view::npos);
    EXPECT_EQ(failed.error().full_text(), "disk full");
}

}  // namespace
}  // namespace velmora
