#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vorne {

// How many exchanges may hold a socket at once, process-wide. A bus read runs 64 exchanges and each
// holds a descriptor for up to its time-out, so a few concurrent reads would otherwise take the
// whole descriptor table and leave none for the local API's listener.
inline constexpr std::size_t kX32OSCExchangesInFlight = 512;

// A counting gate for exchanges: beyond its capacity, exchanges wait in the order they came and go
// on as earlier ones hand their slots back. Thread-safe.
class X32OSCExchangeSlots {
public:
    class Slot;

    explicit X32OSCExchangeSlots(std::size_t capacity);

    // The gate every exchange of the process passes, of kX32OSCExchangesInFlight slots.
    static X32OSCExchangeSlots& shared();

    // Resumes on the caller's executor once a slot is the caller's; the slot goes back when the
    // last copy of the pointer goes.
    asio::awaitable<std::shared_ptr<Slot>> acquire();

    // Slots taken at this moment.
    std::size_t taken() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace vorne
