/*
 * Checks IoThread, which runs an asio executor on a named thread of its own. The object can be
 * destroyed from that very thread. On destruction it waits for work still pending, up to an
 * optional finish time, before stopping it.
 */
#include "support/IoThread.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>

namespace vorne {
namespace {

using namespace std::chrono_literals;

TEST(IoThread, RunsItsWorkOnANamedThreadOfItsOwn) {
    IoThread loop{"vorne-test-loop", 2};
    std::promise<std::pair<std::thread::id, std::string>> seen;
    asio::post(loop.executor(), [&] {
        // A Linux thread name holds at most 15 characters plus the terminator. 16 bytes are
        // enough, and vorne-test-loop is exactly 15.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen.set_value({std::this_thread::get_id(), name});
    });
    const auto [id, name] = seen.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(name, "vorne-test-loop");
}

TEST(IoThread, EndsOnlyAfterTheWorkStartedOnIt) {
    std::atomic<bool> fired{false};
    const auto start = std::chrono::steady_clock::now();
    {
        IoThread loop{"vorne-test-loop"};
        // The shared_ptr copied into the handler keeps the timer alive after this scope ends.
        auto timer = std::make_shared<asio::steady_timer>(loop.executor(), 150ms);
        timer->async_wait([timer, &fired](std::error_code) { fired = true; });
    }
    EXPECT_TRUE(fired);
    // The 150 ms timer must have fired before the destructor returned, with 10 ms slack on the
    // measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST(IoThread, CanBeReleasedFromItsOwnThread) {
    auto loop = std::make_shared<IoThread>("vorne-test-loop", 2);
    std::promise<void> handedOver;
    std::promise<void> released;
    // The task takes the last reference only once the post that queued it has returned: a loop may
    // go while no other thread is inside one of its calls, never while one is.
    asio::post(loop->executor(), [loop, handed = handedOver.get_future(), &released]() mutable {
        handed.wait();
        loop.reset();
        released.set_value();
    });
    loop.reset();
    handedOver.set_value();
    EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
}

TEST(IoThread, StopsWorkThatNeverEndsAfterItsFinishTime) {
    const auto start = std::chrono::steady_clock::now();
    {
        // The third argument is a 200 ms finish time; without it the hour-long timer would hold
        // the destructor for an hour.
        IoThread loop{"vorne-test-loop", 2, 200ms};
        auto timer = std::make_shared<asio::steady_timer>(loop.executor(), std::chrono::hours{1});
        timer->async_wait([timer](std::error_code) {});
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 3s);
}

} // namespace
} // namespace vorne
