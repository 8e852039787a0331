#pragma once

#include "lanagent/OwnerLink.hpp"
#include "support/Serialized.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace vorne {

// The link's door: connections from the moment they are accepted until they pair with the code.
// What an unpaired peer may cost is bounded: a first line of at most 4 KiB, at most 8 such
// connections at once, the pairing deadline each. Touched on its strand only.
class PairingDoor {
public:
    // The first line of an unpaired connection, the hello, is far shorter; a longer one is refused
    // before it is parsed.
    static constexpr std::size_t maximumHelloBytes = 4096;

    // Called on the door's strand with a connection that paired, released from its socket, and what
    // it sent after its hello.
    using PairedHandler = std::function<void(asio::ip::tcp::socket::protocol_type,
                                             asio::ip::tcp::socket::native_handle_type, std::string leftover)>;

    // `pairedSlots` counts the connections that paired and are still open; the door raises it for
    // each one it hands over, its owner lowers it as they close.
    PairingDoor(Strand strand, OwnerLink owner, std::string pairingToken, std::chrono::milliseconds pairingDeadline,
                std::size_t maximumConnections, std::size_t maximumUnpairedConnections,
                std::atomic<std::size_t>& pairedSlots, PairedHandler onPaired);
    ~PairingDoor();

    PairingDoor(const PairingDoor&) = delete;
    PairingDoor& operator=(const PairingDoor&) = delete;

    // Unpaired connections make room for a newcomer, the oldest first; paired ones never do.
    void accept(asio::ip::tcp::socket socket);
    void dismissAll();

private:
    struct Arrival;
    using ArrivalPointer = std::shared_ptr<Arrival>;

    void readHello(const ArrivalPointer& arrival);
    void onHelloBytes(const ArrivalPointer& arrival, std::error_code error, std::size_t count);
    void handOver(const ArrivalPointer& arrival, std::string leftover);
    void dismiss(const ArrivalPointer& arrival);

    const Strand strand_;
    const OwnerLink owner_;
    const std::string pairingToken_;
    const std::chrono::milliseconds pairingDeadline_;
    const std::size_t maximumConnections_;
    const std::size_t maximumUnpairedConnections_;
    std::atomic<std::size_t>& pairedSlots_;
    const PairedHandler onPaired_;
    // The connections not paired yet, the oldest first.
    std::list<ArrivalPointer> arrivals_;
};

} // namespace vorne
