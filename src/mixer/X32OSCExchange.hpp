#pragma once

#include "mixer/X32OSC.hpp"
#include "mixer/X32OSCExchangeSlots.hpp"
#include "support/Serialized.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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
namespace X32OSC {

// Sends the datagrams in order over a UDP socket of its own and, with a reply address, waits for
// the reply, all within `timeout`. The reply is the first datagram that X32OSC::replyValue reads as
// an answer to `replyAddress`: a late answer to an earlier exchange on the same port, an update the
// console sends on its own, or a value of the wrong kind or not finite is passed over like a stray.
// Gives the reply's number, or none when no such reply came and for every exchange without a
// reply. Throws X32OSCError when the target's host is unusable or the network layer reports a
// failed send or receive. A refusal (port unreachable) comes back after the datagram has left, so
// it fails only a later send or the receive: a lone write counts as sent. `poolExecutor` hosts the
// exchange's strand.
//
// At most kX32OSCExchangesInFlight exchanges hold a socket at once; the others wait for a slot
// before they open theirs, and their time-out starts only then.
asio::awaitable<std::optional<double>> exchange(asio::any_io_executor poolExecutor, std::vector<X32OSCBytes> messages,
                                                BravikAgentMixerTarget target, std::optional<std::string> replyAddress,
                                                std::chrono::milliseconds timeout = kX32OSCExchangeTimeout);

// The query of `path` alone; every failure gives none. A console answers a query to the port it
// came from, while "/xremote" would register that port for every change on the console for seconds,
// in a table of a few places that a monitor-mix app needs too.
asio::awaitable<std::optional<double>> query(asio::any_io_executor poolExecutor, std::string path,
                                             BravikAgentMixerTarget target,
                                             std::chrono::milliseconds timeout = kX32OSCExchangeTimeout);

} // namespace X32OSC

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
