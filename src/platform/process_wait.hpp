// The platform-neutral half of run_process: reading a child's pipes to the end and racing its
// collection against the time limit. Each platform supplies its handles, its Child guard and
// the coroutine that collects the exit status; only process_*.cpp include this.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async.hpp"
#include "error.hpp"
#include "platform/process.hpp"

namespace velmora::platform::detail {

using boost::system::error_code;

// The system would cut such a text short at the NUL without a word.
inline bool holds_nul(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (program.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos) {
        return true;
    }
    for (const auto& argument : args) {
        if (argument.find('\0') != std::string::npos) return true;
    }
    return false;
}

template <class Reader>
awaitable<error_code> read_to_end(Reader& from, std::string& into) {
    std::array<char, 8192> chunk;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), as_result);
        into.append(chunk.data(), n);
        // A Windows pipe whose writer closed its end reports a broken pipe, not the end.
        if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return error_code();
        if (ec) co_return ec;
    }
}

// Reads both pipes to their end and waits for the exit signal; the first failure, if any.
template <class Reader>
awaitable<std::optional<Error>> drain_until_exit(Reader& out, Reader& err, awaitable<error_code> exited,
                                                 std::string& out_bytes, std::string& err_bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto [out_ec, err_ec, exit_ec] =
        co_await (read_to_end(out, out_bytes) && read_to_end(err, err_bytes) && std::move(exited));
    for (const auto& ec : {out_ec, err_ec, exit_ec}) {
        if (ec) co_return Error::from_code(ec);
    }
    co_return std::nullopt;
}

// What a platform's collecting coroutine gives once both pipes ended and the child exited.
// Default-constructible, as every branch result of a race must be.
struct Collected {
    std::optional<Error> error;
    ProcessOutcome::Kind kind = ProcessOutcome::Kind::Exited;
    std::uint32_t code = 0;
};

// Kills the child when the limit passes or the wait is given up (the timer is then aborted),
// so that the collecting branch always comes to an end.
template <class Child>
awaitable<error_code> kill_at(asio::steady_timer& deadline, Child& child) {
    auto [ec] = co_await deadline.async_wait(as_result);
    child.kill();
    co_return ec;
}

// Races `collect(out, err)` against the deadline. The child guard is the caller's: it still
// kills (and, where the platform needs it, reaps) whatever is left when the caller's frame ends.
template <class Child, class Collect>
awaitable<Result<ProcessOutcome>> collect_within(asio::steady_timer& deadline, Child& child, Collect collect) {
    using namespace asio::experimental::awaitable_operators;
    ProcessOutcome outcome;
    auto finished = co_await (collect(outcome.stdout_bytes, outcome.stderr_bytes) || kill_at(deadline, child));

    if (finished.index() == 1) {
        // An aborted timer means the caller gave up the wait; nobody reads this result.
        if (const auto ec = std::get<1>(finished)) co_return Error::from_code(ec);
        outcome.kind = ProcessOutcome::Kind::TimedOut;
        co_return outcome;
    }
    auto collected = std::get<0>(std::move(finished));
    if (collected.error) co_return std::move(*collected.error);
    outcome.kind = collected.kind;
    outcome.code = collected.code;
    co_return outcome;
}

}  // namespace velmora::platform::detail
