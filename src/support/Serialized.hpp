#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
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

// Wraps the completion handler of an operation that ends elsewhere (on another thread or strand):
// calling the wrapper runs the handler with the results on the handler's own executor, which
// counts the operation as outstanding work until then, so its loop does not run dry meanwhile. The
// handler's cancellation slot is cleared there first, where the slot is also emitted from, so the
// clearing cannot race an emission. The wrapper is copyable, to fit a std::function, and is called
// at most once; the call hands the handler and the work over.
template <class Handler>
auto resumingOnItsExecutor(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [shared = std::move(shared), executor = std::move(executor), slot](auto... results) mutable {
        const auto resumeOn = std::move(executor);
        asio::post(resumeOn, [handler = std::move(shared), slot, ... results = std::move(results)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move (*handler)(std::move(results)...);
        });
    };
}

} // namespace vorne
