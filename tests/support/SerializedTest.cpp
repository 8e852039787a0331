/*
 * Checks runSerialized, which runs a callable on a Strand and hands its result back to the
 * awaiting coroutine, or rethrows what it threw. Bodies that capture heap-owning strings by copy
 * are moved through it repeatedly. resumingOnItsExecutor wraps a handler so that calling it from
 * any thread runs the handler on the executor it was bound to. The strand tests use a two-thread
 * pool, so nothing ends up on the strand by accident.
 */
#include "support/Serialized.hpp"
#include "common/Await.hpp"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorne {
namespace {

TEST(Serialized, RunsOnTheStrandAndCarriesResultsAndErrors) {
    asio::thread_pool pool{2};
    const Strand strand = asio::make_strand(pool.get_executor());

    auto value = testing::awaitResult([&]() -> asio::awaitable<bool> {
        // The body reports from inside itself whether it is on the strand, so true shows that the
        // body was dispatched there.
        co_return co_await runSerialized(strand, [&] { return strand.running_in_this_thread(); });
    }());
    EXPECT_TRUE(value);

    EXPECT_THROW(testing::awaitResult([&]() -> asio::awaitable<void> {
                     co_await runSerialized(strand, []() -> void { throw std::runtime_error("x"); });
                 }()),
                 std::runtime_error);
    pool.join();
}

// Bodies that own strings: a compiler fault once freed their captures twice.
TEST(Serialized, BodiesOwningStringsAreDestroyedOnce) {
    asio::thread_pool pool{2};
    const Strand strand = asio::make_strand(pool.get_executor());
    struct Owner {
        std::string name;
        std::string detail;
    };
    const Owner owner{"a name well past the short-string buffer", "and another one, equally long"};

    const auto total = testing::awaitResult([&]() -> asio::awaitable<std::size_t> {
        std::size_t sum = 0;
        for (int i = 0; i < 3; ++i) {
            // Each pass copies both strings into a fresh body and moves it away, so three bodies
            // are made and destroyed; the sum is three times the two lengths.
            auto body = [owner] { return owner.name.size() + owner.detail.size(); };
            sum += co_await runSerialized(strand, std::move(body));
        }
        co_return sum;
    }());
    EXPECT_EQ(total, 3 * (owner.name.size() + owner.detail.size()));

    const auto direct =
        testing::awaitResult(runSerialized(strand, [owner, copy = owner.name] { return owner.name + "/" + copy; }));
    EXPECT_EQ(direct, owner.name + "/" + owner.name);
    pool.join();
}

// An operation that ends on a thread of its own while the caller's loop has no other work.
TEST(Serialized, AHandlerResumedFromElsewhereRunsOnItsOwnLoopWhichWaitsForIt) {
    // loop.run() returns once the context has no outstanding work, so the expectations only hold
    // if the wrapper keeps the loop waiting until the resumed handler has run.
    asio::io_context loop;
    std::thread finisher;
    std::optional<std::string> received;
    std::thread::id resumedOn;
    auto handler = asio::bind_executor(loop.get_executor(), [&](std::string result) {
        received = std::move(result);
        resumedOn = std::this_thread::get_id();
    });
    finisher = std::thread([resume = resumingOnItsExecutor(std::move(handler))]() mutable {
        // The delay lets loop.run() start first, with nothing else queued.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        resume(std::string("a result well past the short-string buffer"));
    });
    loop.run();
    finisher.join();
    EXPECT_EQ(received, "a result well past the short-string buffer");
    // The handler ran on the thread that called loop.run(), not on the finisher thread that
    // resumed it.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

} // namespace
} // namespace vorne
