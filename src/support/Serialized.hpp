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
// Callers name a body that owns anything (strings, maps) before the co_await: g++ 12 destroys a
// lambda temporary built inside a co_await expression twice.
template <class Body>
auto runSerialized(const Strand& strand, Body&& body)
    -> asio::awaitable<std::invoke_result_t<std::decay_t<Body>&>> {
    using Result = std::invoke_result_t<std::decay_t<Body>&>;
    return asio::co_spawn(
        strand,
        [body = std::decay_t<Body>(std::forward<Body>(body))]() mutable -> asio::awaitable<Result> {
            co_return body();
        },
        asio::use_awaitable);
}

} // namespace vorne
