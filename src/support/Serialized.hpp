#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace vorne {

// The executor of a serialized object: one strand on the shared worker pool.
using Strand = asio::strand<asio::any_io_executor>;

// Runs `body` to its end on `strand` and resumes the caller on the caller's own executor.
// Exceptions travel back through the co_await.
//
// g++ 12 destroys a temporary twice when it has a non-trivial destructor (a lambda capturing a
// string, an aggregate of strings) and is built in the same expression as a co_await, so this is
// a plain function rather than a coroutine. Callers meet the same trap: an operation that hands a
// capturing lambda over is best written as a plain function, `return runSerialized(strand_, ...);`,
// or names the lambda before it awaits.
template <class Body>
auto runSerialized(const Strand& strand, Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
    using Result = std::invoke_result_t<Body&>;
    return asio::co_spawn(
        strand, [body = std::move(body)]() mutable -> asio::awaitable<Result> { co_return body(); },
        asio::use_awaitable);
}

} // namespace vorne
