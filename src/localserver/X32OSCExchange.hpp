#pragma once

#include "localserver/X32OSC.hpp"
#include "localserver/X32OSCExchangeSlots.hpp"
#include "support/Serialized.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

// One exchange in flight. Its sends, its receive and its time-out all complete on the exchange's own
// strand, so whichever of reply, error and time-out comes first ends it and `finished_` needs no
// lock. The time-out is never cancelled: its handler keeps the exchange alive until it fires.
class X32OSCExchange : public std::enable_shared_from_this<X32OSCExchange> {
public:
    // Resumes the caller; called exactly once, on the strand.
    using Continuation = std::function<void(std::exception_ptr, std::optional<double>)>;

    // `connection` is open, connected to the target and bound to `strand`; `slot` is given back when
    // the exchange ends. Without a reply address no reply is awaited.
    X32OSCExchange(Strand strand, asio::ip::udp::socket connection, std::optional<std::string> replyAddress,
                   std::shared_ptr<X32OSCExchangeSlots::Slot> slot, Continuation continuation);

    // Arms the time-out and sends the whole list. Call once, on the strand.
    void send(std::vector<X32OSCBytes> messages, std::chrono::milliseconds timeout);

private:
    // The rest of the list from `first` on, one datagram after the other.
    void send(std::size_t first);
    void receive(std::shared_ptr<std::vector<std::uint8_t>> inbound);
    void end(std::exception_ptr error, std::optional<double> value);

    Strand strand_;
    asio::ip::udp::socket connection_;
    std::optional<std::string> replyAddress_;
    std::shared_ptr<X32OSCExchangeSlots::Slot> slot_;
    bool finished_ = false;
    Continuation continuation_;
    asio::steady_timer timeout_;
    std::vector<X32OSCBytes> messages_;
};

} // namespace vorne
