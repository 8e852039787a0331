/*
 * Checks QtMainContext, an asio execution context whose work runs on the thread of the Qt event
 * loop. Handlers posted from any thread run only while that loop processes events, in the order
 * they were posted. A coroutine spawned on it resumes there after awaiting work on a pool strand,
 * and an exception thrown in that work reaches it. Both close and destruction of the context drop
 * queued and later work and destroy its handlers. processEventsUntil pumps the loop, because
 * nothing posted runs otherwise.
 */
#include "ui/QtMainExecutor.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorne {
namespace {

// Processes events in slices of up to 10 ms until the predicate holds, and returns false if the
// deadline passes first.
template <class Predicate>
bool processEventsUntil(Predicate done, int milliseconds = 5000) {
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(QtMainExecutor, RunsWorkLaterOnTheEventLoopThreadInPostOrder) {
    QtMainContext context;
    asio::any_io_executor executor = context.get_executor();
    // Two executors taken from the same context compare equal, also after type erasure into
    // any_io_executor.
    EXPECT_TRUE(executor == asio::any_io_executor(context.get_executor()));

    std::vector<int> order;
    std::vector<std::thread::id> threads;
    asio::thread_pool pool(2);
    // Posts from a pool thread and from the main thread itself.
    asio::post(pool, [&] {
        for (int i = 0; i < 3; ++i)
            asio::post(executor, [&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });
    // Joining the pool ensures that all three pool posts come before the main thread's post, which
    // fixes the expected order at 0, 1, 2, 3.
    pool.join();
    asio::post(executor, [&] { order.push_back(3); });
    // Posting never runs work inline, not even from the main thread.
    EXPECT_TRUE(order.empty()) << "nothing runs before the event loop does";

    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // The handlers posted from the pool thread still ran on the main thread.
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(QtMainExecutor, CoroutineResumesOnTheMainThreadAfterPoolWork) {
    QtMainContext context;
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());

    std::atomic<bool> done = false;
    std::thread::id bodyThread, resumedThread;
    int result = 0;
    std::string failure;
    auto task = [&]() -> asio::awaitable<void> {
        result = co_await asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<int> {
                bodyThread = std::this_thread::get_id();
                // The body runs on a pool thread of the strand.
                co_return 42;
            },
            asio::use_awaitable);
        resumedThread = std::this_thread::get_id();
        try {
            co_await asio::co_spawn(
                strand,
                []() -> asio::awaitable<void> {
                    // The unreachable co_return makes the lambda a coroutine, so the throw happens
                    // inside the awaited task and is rethrown at the co_await.
                    throw std::runtime_error("rikki");
                    co_return;
                },
                asio::use_awaitable);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        done = true;
    };
    // The outer task is spawned on the main context, so each resumption after a co_await returns
    // to the main thread.
    asio::co_spawn(context.get_executor(), task(), asio::detached);

    ASSERT_TRUE(processEventsUntil([&] { return done.load(); }));
    EXPECT_EQ(result, 42);
    EXPECT_NE(bodyThread, std::this_thread::get_id());
    EXPECT_EQ(resumedThread, std::this_thread::get_id());
    EXPECT_EQ(failure, "rikki");
    pool.join();
}

TEST(QtMainExecutor, CloseDropsPostedAndLaterWorkAndReleasesIt) {
    QtMainContext context;
    auto executor = context.get_executor();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    // The handler owns the only token, so watch tells when the handler itself is destroyed.
    asio::post(executor, [&ran, token = std::move(token)] { ran = true; });
    ASSERT_FALSE(watch.expired());

    context.close();
    EXPECT_TRUE(context.isClosed());
    // Closing destroys queued handlers at once rather than leaving them until later.
    EXPECT_TRUE(watch.expired()) << "dropped work is destroyed at close";

    asio::post(executor, [&ran] { ran = true; });
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    // Work posted after close does not run, even when the loop processes all posted events.
    EXPECT_FALSE(ran);
}

TEST(QtMainExecutor, WorkHandedOverAfterTheContextIsGoneIsDropped) {
    // std::optional lets the context be destroyed while an executor obtained from it is still
    // held.
    std::optional<QtMainContext> context(std::in_place);
    asio::any_io_executor executor = context->get_executor();
    context.reset();

    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    asio::post(executor, [&ran, token = std::move(token)] { ran = true; });
    // A handler posted to an executor whose context is gone is destroyed at once and never runs.
    EXPECT_TRUE(watch.expired());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace vorne
