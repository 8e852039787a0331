#pragma once

#include <asio/basic_waitable_timer.hpp>

#include <atomic>
#include <chrono>

namespace vorne {

// The steady clock that the product's deadlines and timers run on: the system's steady clock, plus
// a step that only tests take, to make a deadline fall due without waiting for it. A step reaches a
// timer already waiting once its event loop next looks at its timers, which arming any timer on
// that loop makes it do.
class DeadlineClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<DeadlineClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        return time_point{std::chrono::steady_clock::now().time_since_epoch() + duration{step_.load()}};
    }

    static void stepForward(duration step) noexcept { step_ += step.count(); }

private:
    static inline std::atomic<rep> step_{0};
};

using DeadlineTimer = asio::basic_waitable_timer<DeadlineClock>;

} // namespace vorne
