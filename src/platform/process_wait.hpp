// The platform-neutral half of run_process: reading a child's pipes with a bound on what is
// kept, racing its exit against the time limit, and the grace for the pipes after the exit.
// Each platform supplies its handles, its Child guard (kill, collect) and the exit signal;
// only process_*.cpp include this.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/async.hpp"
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

// One output pipe, read to its end. The first `keep` bytes are kept, the rest only counted,
// so a program that writes without end costs one chunk of memory. Reading may be interrupted
// (a lost race) and taken up again: what was read stays where it was put.
template <class Reader>
class BoundedReader {
public:
    BoundedReader(Reader& from, std::size_t keep, std::string& kept, std::uint64_t& left_out)
        : from_(from), keep_(keep), kept_(kept), left_out_(left_out) {}

    bool ended() const { return ended_; }

    // A race that this read loses (the exit or the grace came first) cancels it; that ends it
    // with operation_aborted as a value. Asio would otherwise throw at the next co_await when
    // the cancellation came between two reads, as it does when a read has just returned bytes.
    awaitable<error_code> read_to_end() {
        co_await asio::this_coro::throw_if_cancelled(false);
        // As large as a full pipe (Linux's default, and what Windows' pipes are made with): every
        // read costs a round trip through the system, under Wine a slow one, and a flooding
        // sender must still be drained within its time limit.
        std::array<char, 65536> chunk;
        while (!ended_) {
            // A read started after the cancellation would not see it, and wait for the pipe's end.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
            auto [ec, n] = co_await from_.async_read_some(asio::buffer(chunk), as_result);
            take(std::string_view(chunk.data(), n));
            // A Windows pipe whose writer closed its end reports a broken pipe, not the end.
            if (ec == asio::error::eof || ec == asio::error::broken_pipe) ended_ = true;
            else if (ec) co_return ec;
        }
        co_return error_code();
    }

private:
    void take(std::string_view bytes) {
        const std::size_t room = keep_ - std::min(keep_, kept_.size());
        const std::size_t kept = std::min(room, bytes.size());
        kept_.append(bytes.substr(0, kept));
        left_out_ += bytes.size() - kept;
    }

    Reader& from_;
    std::size_t keep_;
    std::string& kept_;
    std::uint64_t& left_out_;
    bool ended_ = false;
};

// Both pipes to their end; the first failure, if any.
template <class Reader>
awaitable<error_code> drain(BoundedReader<Reader>& out, BoundedReader<Reader>& err) {
    using namespace asio::experimental::awaitable_operators;
    auto [out_ec, err_ec] = co_await (out.read_to_end() && err.read_to_end());
    co_return out_ec ? out_ec : err_ec;
}

// What a platform's Child gives once the program has exited: its status, collected, so that
// the guard no longer kills anything. Default-constructible, as every branch result of a race
// must be.
struct Collected {
    std::optional<Error> error;
    ProcessOutcome::Kind kind = ProcessOutcome::Kind::Exited;
    std::uint32_t code = 0;
};

// Ends once the program itself has exited and its status is collected, reading the pipes
// meanwhile. Pipes that end first (a program that closed them) still wait for the exit.
template <class Child, class Reader, class Exited>
awaitable<Collected> until_exit(Child& child, BoundedReader<Reader>& out, BoundedReader<Reader>& err, Exited exited) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (drain(out, err) || exited());
    const auto ec = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (ec) co_return Collected{Error::from_code(ec)};
    if (first.index() == 0) {
        if (const auto exit_ec = co_await exited()) co_return Collected{Error::from_code(exit_ec)};
    }
    co_return co_await child.collect();
}

// Kills the child when the limit passes or the wait is given up (the timer is then aborted),
// so that the collecting branch always comes to an end. A child already collected is not
// killed: the guard knows.
template <class Child>
awaitable<error_code> kill_at(asio::steady_timer& deadline, Child& child) {
    auto [ec] = co_await deadline.async_wait(as_result);
    child.kill();
    co_return ec;
}

// The program's exit raced against the deadline, then the rest of its output within the
// grace. The child guard is the caller's: it still kills (and, where the platform needs it,
// reaps) whatever is left when the caller's frame ends. `exited()` gives an awaitable that
// completes once the program has exited; the Child has `kill()` and `collect()`.
template <class Child, class Reader, class Exited>
awaitable<Result<ProcessOutcome>> supervise(asio::steady_timer& deadline, Child& child, Reader& out_pipe,
                                            Reader& err_pipe, Exited exited, const RunLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    ProcessOutcome outcome;
    BoundedReader<Reader> out(out_pipe, limits.keep_stdout, outcome.stdout_bytes, outcome.stdout_left_out);
    BoundedReader<Reader> err(err_pipe, limits.keep_stderr, outcome.stderr_bytes, outcome.stderr_left_out);

    auto finished = co_await (until_exit(child, out, err, exited) || kill_at(deadline, child));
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

    if (!out.ended() || !err.ended()) {
        asio::steady_timer grace(co_await asio::this_coro::executor, limits.pipe_grace);
        auto rest = co_await (drain(out, err) || grace.async_wait(as_result));
        if (rest.index() == 0 && std::get<0>(rest)) co_return Error::from_code(std::get<0>(rest));
    }
    co_return outcome;
}

}  // namespace velmora::platform::detail
