/*
 * Checks that X32OSCExchangeSlots with two slots lets waiting coroutines in in the order they
 * asked, and skips a waiter whose io_context was destroyed before its turn. Each Waiters coroutine
 * records its id in `order` and keeps its slot in `held`. Erasing from `held` returns a slot, and
 * settle then runs whichever waiters were woken.
 */
#include "mixer/X32OSCExchangeSlots.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vorne {
namespace {

// Waiters on one io_context; each keeps its slot until the test lets it go.
struct Waiters {
    asio::io_context io;
    // Two slots, so of five waiters only ids 0 and 1 get in on the first settle.
    X32OSCExchangeSlots slots{2};
    std::vector<int> order;
    std::vector<std::shared_ptr<X32OSCExchangeSlots::Slot>> held;

    void add(int id) {
        asio::co_spawn(
            io,
            [this, id]() -> asio::awaitable<void> {
                auto slot = co_await slots.acquire();
                order.push_back(id);
                held.push_back(std::move(slot));
            },
            asio::detached);
    }

    void settle() {
        // poll leaves the context stopped once it runs out of work, and without restart every
        // later poll would return at once and run nothing.
        io.restart();
        io.poll();
    }
};

TEST(X32OSCExchangeSlots, WaitersGoOnInTheOrderTheyCameAsSlotsComeBack) {
    Waiters w;
    for (int id = 0; id < 5; ++id) w.add(id);
    w.settle();
    EXPECT_EQ(w.order, (std::vector<int>{0, 1}));
    EXPECT_EQ(w.slots.taken(), 2u);

    // Freeing one slot admits only the next waiter, id 2, so `held` again holds two slots.
    w.held.erase(w.held.begin());
    w.settle();
    EXPECT_EQ(w.order, (std::vector<int>{0, 1, 2}));

    // Both freed slots go to waiters 3 and 4, which again fills the two slots.
    w.held.clear();
    w.settle();
    EXPECT_EQ(w.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(w.slots.taken(), 2u);

    w.held.clear();
    EXPECT_EQ(w.slots.taken(), 0u);
}

TEST(X32OSCExchangeSlots, AWaiterThatWentAwayPassesItsTurnOn) {
    auto w = std::make_unique<Waiters>();
    w->add(0);
    w->add(1);
    w->settle();
    {
        // A waiter whose io_context goes away before its turn.
        asio::io_context gone;
        asio::co_spawn(
            gone, [&]() -> asio::awaitable<void> { auto slot = co_await w->slots.acquire(); }, asio::detached);
        gone.poll();
    }
    w->add(2);
    w->settle();
    // The freed slot must pass over the dropped waiter and reach waiter 2.
    w->held.erase(w->held.begin());
    w->settle();
    EXPECT_EQ(w->order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(w->slots.taken(), 2u);
}

} // namespace
} // namespace vorne
