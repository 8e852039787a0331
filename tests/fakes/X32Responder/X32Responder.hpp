#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vorne::fakes {

struct X32Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t senderPort = 0;
};

// A console stand-in on 127.0.0.1 (port 0). It keeps a table of values by OSC path: a query
// ("," and no argument) of a known path is answered from the console's port to the sender's port
// with the path, the value's own type tag (",f" or ",i") and the value; writes (",f" or ",i" with
// one argument) change the table. Unknown or silenced paths get no answer. Every datagram is
// recorded in the order it came. It runs on a thread of its own.
//
// Like a console, it keeps a small table of update clients: "/xremote" registers its sender (or
// renews it) for the client lifetime, in one of kRemoteClientSlots places, and a place is given to a
// new sender only when it is free or its client has expired. Every change, a write from any sender
// or changeOnSurface, goes out as "path ,tag value" to each registered client but the writer.
class X32Responder {
public:
    static constexpr std::size_t kRemoteClientSlots = 4;
    static constexpr std::chrono::seconds kRemoteClientLifetime{10};

    // Port 0 lets the system choose; a fixed port (the console's own 10023) is for whole-product runs.
    explicit X32Responder(std::uint16_t port = 0,
                          std::chrono::steady_clock::duration remoteClientLifetime = kRemoteClientLifetime);
    ~X32Responder();
    X32Responder(const X32Responder&) = delete;
    X32Responder& operator=(const X32Responder&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    void setFloat(const std::string& path, float value);
    void setInteger(const std::string& path, std::int32_t value);
    // The table's value, float or integer widened to double.
    std::optional<double> value(const std::string& path) const;
    // Queries of `path` answer with exactly these bytes, whatever the table holds.
    void setRawReply(const std::string& path, std::vector<std::uint8_t> bytes);
    // Queries of `path` are answered as if they had asked for `replyPath`.
    void answerAs(const std::string& path, const std::string& replyPath);
    // Every query of `path` first gets this datagram, even while the path or the console is silenced.
    void sendBeforeReplies(const std::string& path, std::vector<std::uint8_t> stray);
    void silence(const std::string& path);
    void silenceAll();
    // Every answer leaves this long after its query came.
    void setReplyDelay(std::chrono::milliseconds delay);
    // From now on a float write is kept as the console keeps it, on its parameter's grid of steps
    // k/(n-1) in 0..1: send and fader levels n = 1024, an EQ band's frequency n = 201, its gain
    // n = 121 and its Q n = 72. Other paths keep the float as it came.
    void roundWritesToGrid();

    // A change made at the console itself: the table takes it and every registered client hears it.
    void changeOnSurface(const std::string& path, float value);
    // The ports of the update clients registered now and not yet expired.
    std::vector<std::uint16_t> remoteClients() const;

    std::vector<X32Datagram> received() const;
    // Drops the record so far; a long run would otherwise keep every datagram it was ever sent.
    void clearReceived();
    // Waits until at least `count` datagrams have come; false when they did not come in time.
    bool waitForDatagrams(std::size_t count, std::chrono::milliseconds within) const;

    // Releases the port: datagrams sent to it afterwards provoke ICMP port-unreachable.
    void close();

    // True when no socket is bound to 127.0.0.1:`port` (the kernel refuses a datagram sent there).
    static bool isPortClosed(std::uint16_t port);
    // A port that was free a moment ago and is not bound now.
    static std::uint16_t unusedPort();

private:
    using Value = std::variant<float, std::int32_t>;

    void receive();
    void handle(std::vector<std::uint8_t> bytes, asio::ip::udp::endpoint sender);
    std::optional<std::vector<std::uint8_t>> answerFor(const std::string& path) const;
    std::optional<std::vector<std::uint8_t>> valueMessage(const std::string& path) const;
    void store(const std::string& path, Value value);
    void registerRemoteClient(const asio::ip::udp::endpoint& sender);
    // The live clients but `except`, who are sent a change; call with the mutex held.
    std::vector<asio::ip::udp::endpoint> updateReceivers(const std::optional<asio::ip::udp::endpoint>& except) const;
    void sendTo(std::vector<std::vector<std::uint8_t>> datagrams, std::vector<asio::ip::udp::endpoint> receivers);

    struct RemoteClient {
        asio::ip::udp::endpoint endpoint;
        std::chrono::steady_clock::time_point expiresAt;
    };

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, Value> table_;
    std::map<std::string, std::vector<std::uint8_t>> rawReplies_;
    std::map<std::string, std::string> replyPaths_;
    std::map<std::string, std::vector<std::uint8_t>> strays_;
    std::set<std::string> silenced_;
    bool silent_ = false;
    std::chrono::milliseconds delay_{0};
    bool roundsToGrid_ = false;
    std::chrono::steady_clock::duration remoteClientLifetime_;
    std::vector<RemoteClient> remoteClients_;
    std::vector<X32Datagram> received_;

    std::array<std::uint8_t, 65536> inbound_{};
    asio::ip::udp::endpoint sender_;
};

// Helpers to take a recorded datagram apart in tests: the address, the type tag and the argument.
struct X32DecodedMessage {
    std::string address;
    std::string typeTag;
    std::optional<std::variant<float, std::int32_t>> argument;
};
std::optional<X32DecodedMessage> decodeX32Message(const std::vector<std::uint8_t>& bytes);

} // namespace vorne::fakes
