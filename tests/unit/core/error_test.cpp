/*
 * Checks the types that carry failures: Error, a chain of messages from the outermost to the
 * innermost; Result, which holds a value or an Error; and Status, which is a success or holds an
 * Error. An Error starts with one message, each context() call puts another in front, and
 * full_text() joins them with a colon and a space.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

TEST(Error, ContextPrependsOuterMessages) {
    const Error error = Error("connection refused").context("stream connect failed").context("manager");
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"manager", "stream connect failed", "connection refused"}));
    EXPECT_EQ(error.message(), "manager");
    EXPECT_EQ(error.full_text(), "manager: stream connect failed: connection refused");
}

TEST(Error, ContextOnLvalueChangesThatError) {
    Error error("inner");
    error.context("outer");
    EXPECT_EQ(error.full_text(), "outer: inner");
}

TEST(Error, FullTextKeepsEveryMessageAsItIs) {
    struct Case {
        std::vector<std::string> outer_to_inner;
        std::string full_text;
    };
    // Joining drops and escapes nothing: an empty message still gets its separator, and "x: y"
    // with "z" reads like three messages in full_text() while chain() still holds two.
    const Case cases[] = {
        {{"only"}, "only"},         {{""}, ""},
        {{"a", ""}, "a: "},         {{"", "b"}, ": b"},
        {{"x: y", "z"}, "x: y: z"}, {{"Žluťoučký kůň", "úpěl"}, "Žluťoučký kůň: úpěl"},
    };
    for (const auto& c : cases) {
        Error error(c.outer_to_inner.back());
        // The innermost message creates the error, so the loop starts one past it and works
        // outwards. With a single message it runs zero times.
        for (auto it = c.outer_to_inner.rbegin() + 1; it != c.outer_to_inner.rend(); ++it) error.context(*it);
        EXPECT_EQ(error.full_text(), c.full_text);
        EXPECT_EQ(error.chain(), c.outer_to_inner);
    }
}

TEST(Error, FromCodeUsesTheCodesOwnMessage) {
    const std::error_code ec(ENOENT, std::generic_category());
    const Error error = Error::from_code(ec);
    EXPECT_EQ(error.full_text(), ec.message());
    EXPECT_FALSE(error.message().empty());
}

TEST(Result, HoldsValueOrError) {
    Result<int> good(7);
    // ASSERT ends the test here, so the value of a failed result is not read.
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);

    Result<int> bad(Error("broken").context("reading"));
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

}  // namespace
}  // namespace velmora
