#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorne::fakes {

// The local API always points its console at port 10023 of the address it is given. This relay
// stands at port 10023 of an address of its own in 127.0.0.0/8 (every one of them is loopback on
// Linux), so tests never need the product's port on 127.0.0.1, and passes datagrams both ways between
// the client and a fake console listening elsewhere on loopback. It can also play a console that
// falls silent, or one that the network refuses, from a chosen datagram on.
class X32Relay {
public:
    static constexpr std::uint16_t kPort = 10023;

    // `consolePort` is the fake console's UDP port on 127.0.0.1; none makes a relay that forwards
    // nothing, like a console that is switched off but whose address still takes datagrams.
    explicit X32Relay(std::optional<std::uint16_t> consolePort);
    ~X32Relay();
    X32Relay(const X32Relay&) = delete;
    X32Relay& operator=(const X32Relay&) = delete;

    // The dotted address the relay listens on, for "/v1/config" and "/connect".
    const std::string& host() const noexcept { return host_; }

    // From the datagram with this number on (counting from 1, in arrival order), nothing is
    // forwarded: the console stays silent.
    void dropFrom(std::size_t number);
    // Once the datagram with this number has come, only its sender is heard; the kernel refuses every
    // other sender (port unreachable), so a client's next send on that socket fails.
    void refuseOthersAfter(std::size_t number);
    // Hears everyone again.
    void reopen();

    // Every datagram that reached the relay, in order.
    std::vector<std::vector<std::uint8_t>> received() const;

    // An address in 127.0.0.0/8 on which nothing listens at port 10023: datagrams there are refused.
    static std::string refusingHost();
    // The loopback network's broadcast address: the kernel will not connect a socket to it without
    // leave to broadcast, so an exchange with it fails before any datagram leaves.
    static std::string unconnectableHost();

private:
    void run();

    struct Peer;

    int front_ = -1; // at host_:10023, toward the clients
    int wake_ = -1;  // an eventfd that ends the thread
    std::optional<std::uint16_t> consolePort_;
    std::string host_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
    std::optional<std::size_t> dropFrom_;
    std::optional<std::size_t> refuseOthersAfter_;
};

} // namespace vorne::fakes
