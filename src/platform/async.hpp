// The asynchronous runtime's vocabulary: Asio with C++20 coroutines. Include this only where
// coroutines or I/O objects are needed; every unit that does costs a lot of compile time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

// Completion token that hands back (error_code, results...) instead of throwing; every
// branch of a race must report its failure as a value, since a throwing branch does not end
// an Asio race.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

}  // namespace velmora
