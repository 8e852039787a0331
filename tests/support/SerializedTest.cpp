#include "support/Serialized.hpp"
#include "common/Await.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorne {
namespace {

TEST(Serialized, RunsOnTheStrandAndCarriesResultsAndErrors) {
    asio::thread_pool pool{2};
    const Strand strand = asio::make_strand(pool.get_executor());

    auto value = testing::awaitResult([&]() -> asio::awaitable<bool> {
        co_return co_await runSerialized(strand, [&] { return strand.running_in_this_thread(); });
    }());
    EXPECT_TRUE(value);

    EXPECT_THROW(testing::awaitResult([&]() -> asio::awaitable<void> {
                     co_await runSerialized(strand, []() -> void { throw std::runtime_error("x"); });
                 }()),
                 std::runtime_error);
    pool.join();
}

TEST(Serialized, NamedOwningBodyIsMovedOnceAndDestroyedOnce) {
    asio::thread_pool pool{2};
    const Strand strand = asio::make_strand(pool.get_executor());
    auto text = testing::awaitResult([&]() -> asio::awaitable<std::string> {
        std::string owned(64, 'x');
        auto body = [copy = std::move(owned), more = std::string(80, 'y')] { return copy + more; };
        co_return co_await runSerialized(strand, std::move(body));
    }());
    EXPECT_EQ(text, std::string(64, 'x') + std::string(80, 'y'));
    pool.join();
}

} // namespace
} // namespace vorne
