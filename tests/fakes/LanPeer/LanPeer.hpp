#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace vorne::testing {

// A TOLV or VASK peer of our own: one blocking TCP connection to the agent on the loopback, with
// time-outs on every wait so a test never hangs.
class LanPeer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultWait{3000};

    // A receive buffer in bytes other than 0 stands for a peer on a slow link: the kernel keeps
    // little of what the agent sends to it.
    explicit LanPeer(std::uint16_t port, int receiveBufferBytes = 0);
    ~LanPeer();

    LanPeer(const LanPeer&) = delete;
    LanPeer& operator=(const LanPeer&) = delete;

    // Writes every byte; false when the connection refused them.
    bool sendRaw(std::string_view bytes);
    bool sendLine(std::string_view json) { return sendRaw(std::string{json} + "\n"); }

    void hello(std::string_view pairingToken);
    void subscribe(std::string_view adapter, std::int64_t version = 1);
    // Pairs, subscribes and takes the "agent.ready" answer; false when none came.
    bool join(std::string_view pairingToken, std::string_view adapter);

    // The next line without its line feed, or nothing when none came in time or the agent closed.
    std::optional<std::string> readLine(std::chrono::milliseconds wait = defaultWait);
    // From now on the kernel notes when each chunk reached this peer's socket, before this peer's
    // thread got to read it: a benchmark's many peers share the machine's cores with the agent,
    // while a real peer has a device of its own.
    void stampArrivals();
    // When the last line `readLine` handed out reached the socket: as stamped by the kernel, else
    // when it was read.
    Clock::time_point lastLineArrivedAt() const { return lastLineArrivedAt_; }
    // The next line as JSON; a test failure when none came.
    nlohmann::json readMessage(std::chrono::milliseconds wait = defaultWait);

    // True when the agent closed the connection within `wait`; whatever it still sent is dropped.
    bool waitClosed(std::chrono::milliseconds wait = defaultWait);
    // True when nothing arrived and the connection stayed open for all of `wait`.
    bool staysSilent(std::chrono::milliseconds wait);

    // True once the agent's end of the stream or an error was read.
    bool closed() const { return closed_; }

    void shutdownWrite();
    // This end's port on the loopback.
    std::uint16_t localPort() const;
    // The agent's end of this connection among this process's descriptors, where the agent runs
    // in the test's own process; none when it is not there.
    std::optional<int> agentSocket() const;
    // On the loopback the kernel reckons with 64 KB segments and keeps up to 4 MB for the agent
    // to send this peer; a venue's network holds some tens of kilobytes. Gives the agent's end that
    // share, so what this peer does not take in piles up in the agent's own queue as it would there.
    bool limitAgentSendBuffer(int bytes = 16384);
    // The kernel-level byte count the agent sent that this peer has taken in so far.
    std::size_t bytesReceived() const { return received_; }

private:
    // Reads what is there within the deadline into pending_; false on time-out, end or error.
    bool fill(Clock::time_point deadline);
    Clock::time_point arrivalOf(msghdr& header) const;
    // Drops the chunk notes of the first `taken` bytes, just taken out of pending_.
    void takeChunksUpTo(std::size_t taken);

    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
    // Where each chunk still in pending_ ends, and when it arrived.
    struct Chunk {
        std::size_t end;
        Clock::time_point arrivedAt;
    };
    std::vector<Chunk> chunks_;
    bool stamped_ = false;
    Clock::time_point lastLineArrivedAt_{};
    std::size_t received_ = 0;
};

} // namespace vorne::testing
