#include "mixer/X32OSCExchangeSlots.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <system_error>

namespace vorne {

struct X32OSCExchangeSlots::State {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::size_t capacity;
    std::size_t taken = 0;
    // Waiters that went away meanwhile are skipped when a slot comes free.
    std::deque<std::weak_ptr<Slot>> waiting;

    void handBack();
};

// A waiter until it is granted, then the slot itself. The gate tells a waiter through its channel,
// which any thread may write.
class X32OSCExchangeSlots::Slot {
public:
    Slot(std::shared_ptr<State> state, const asio::any_io_executor& executor)
        : state_(std::move(state)), granted_(executor, 1) {}

    ~Slot() {
        bool held = false;
        {
            std::lock_guard lock{state_->mutex};
            held = held_;
        }
        if (held) state_->handBack();
    }

    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    friend class X32OSCExchangeSlots;
    friend struct State;

    std::shared_ptr<State> state_;
    bool held_ = false; // guarded by the state's mutex
    asio::experimental::concurrent_channel<void(std::error_code, bool)> granted_;
};

void X32OSCExchangeSlots::State::handBack() {
    std::shared_ptr<Slot> next;
    {
        std::lock_guard lock{mutex};
        while (!next && !waiting.empty()) {
            next = waiting.front().lock();
            waiting.pop_front();
        }
        if (next) {
            next->held_ = true;
        } else {
            --taken;
        }
    }
    // Outside the lock: when the waiter has just gone, dropping `next` hands the slot on again.
    if (next) next->granted_.try_send(std::error_code{}, true);
}

X32OSCExchangeSlots::X32OSCExchangeSlots(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

X32OSCExchangeSlots& X32OSCExchangeSlots::shared() {
    static X32OSCExchangeSlots slots{kX32OSCExchangesInFlight};
    return slots;
}

asio::awaitable<std::shared_ptr<X32OSCExchangeSlots::Slot>> X32OSCExchangeSlots::acquire() {
    auto slot = std::make_shared<Slot>(state_, co_await asio::this_coro::executor);
    bool free = false;
    {
        std::lock_guard lock{state_->mutex};
        free = state_->waiting.empty() && state_->taken < state_->capacity;
        if (free) {
            ++state_->taken;
            slot->held_ = true;
        } else {
            state_->waiting.push_back(slot);
        }
    }
    if (!free) {
        co_await slot->granted_.async_receive(asio::use_awaitable);
    }
    co_return slot;
}

std::size_t X32OSCExchangeSlots::taken() const {
    std::lock_guard lock{state_->mutex};
    return state_->taken;
}

} // namespace vorne
