#pragma once

#include "support/DeadlineClock.hpp"

#include <asio/any_io_executor.hpp>

#include <future>
#include <initializer_list>

namespace vorne::testing {

// Moves the product's deadline clock on by `step` and has the event loop behind each executor look
// at its timers again, so that what fell due runs now rather than when the loop would have woken.
inline void stepDeadlines(DeadlineClock::duration step, std::initializer_list<asio::any_io_executor> loops) {
    DeadlineClock::stepForward(step);
    for (const auto& executor : loops) {
        // Due before every other timer of the loop, so arming it makes the loop recount them all.
        DeadlineTimer nudge{executor, DeadlineClock::time_point{}};
        std::promise<void> seen;
        nudge.async_wait([&](std::error_code) { seen.set_value(); });
        seen.get_future().wait();
    }
}

} // namespace vorne::testing
