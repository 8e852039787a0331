#pragma once

#include "localapi/BravikAgentRequest.hpp"
#include "localapi/BravikAgentResponse.hpp"
#include "support/DeadlineClock.hpp"
#include "support/IoThread.hpp"
#include "support/Serialized.hpp"
#include "support/ServiceStatus.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vorne {

// The listener could not be made on its port: the system's error, told in Finnish.
class LoopbackHttpListenerError : public std::runtime_error {
public:
    LoopbackHttpListenerError(std::uint16_t port, std::error_code error);

    std::uint16_t port() const noexcept { return port_; }
    std::error_code error() const noexcept { return error_; }

private:
    std::uint16_t port_;
    std::error_code error_;
};

// Names the strand that owns the listener and the connection table.
inline constexpr std::string_view kBravikCloudAgentQueueLabel = "fi.velmor.bravik-cloud-agent";

// The HTTP half of the local API: a listener on 127.0.0.1, at most 32 open connections each closed at
// the latest at its deadline, one request and one reply per connection. After its reply a connection
// reads and drops what the client still sends, and closes once the client has acknowledged the whole
// reply or has closed its side, so that a late byte cannot reset the reply away. What a request means is the
// handler's business; each complete request is handled in a task of its own. The listener, the
// connections and those tasks live on the transport's own I/O thread, each connection on a strand
// of its own: a request costs no hand-over between threads, and file work (other than a look at
// what the store keeps) runs elsewhere, so it never holds a connection's I/O up.
class LoopbackHttpTransport : public std::enable_shared_from_this<LoopbackHttpTransport> {
public:
    using Handler = std::function<asio::awaitable<BravikAgentResponse>(BravikAgentRequest)>;

    explicit LoopbackHttpTransport(ServiceStatusHandler onStatus,
                                   std::chrono::milliseconds connectionDeadline = kBravikAgentConnectionDeadline);
    ~LoopbackHttpTransport();
    LoopbackHttpTransport(const LoopbackHttpTransport&) = delete;
    LoopbackHttpTransport& operator=(const LoopbackHttpTransport&) = delete;

    // Reports `starting`, binds 127.0.0.1:`port` (0 picks a free port) and later reports `ready` with
    // the bound port from the strand. Throws LoopbackHttpListenerError when the listener cannot be made. Does
    // nothing while a listener is in place, also a failed one.
    void start(std::uint16_t port, Handler handler);

    // Closes every open connection without a reply and the listener, then reports `stopped`, and once
    // more from the strand for the listener's end when there was one; nothing is reported after it
    // returns. Waits for the strand, so it must not be called from work running there.
    void stop();

    // The size of the connection table, read on the strand (same rule as stop()).
    std::size_t connectionCount();

    // The loop that the listener, the connections and their deadlines run on.
    asio::any_io_executor executor() const;

private:
    struct Listener;
    struct Connection;

    void acceptNext(const std::shared_ptr<Listener>& listener);
    void acceptAfterPause(const std::shared_ptr<Listener>& listener);
    void accept(const std::shared_ptr<Listener>& listener, asio::ip::tcp::socket socket);
    std::size_t readArrived(Connection& connection, std::error_code& error);
    void receiveRequest(const std::shared_ptr<Connection>& connection);
    void gathered(const std::shared_ptr<Connection>& connection, std::error_code error);
    void handleRequest(const std::shared_ptr<Connection>& connection, BravikAgentRequest request);
    void respond(const std::shared_ptr<Connection>& connection, const BravikAgentResponse& response);
    void finish(const std::shared_ptr<Connection>& connection);
    void drain(const std::shared_ptr<Connection>& connection);
    void awaitAcknowledgement(const std::shared_ptr<Connection>& connection);
    // Goes on with `next` on the connection's strand once the socket has bytes to read (or has ended).
    using Step = void (LoopbackHttpTransport::*)(const std::shared_ptr<Connection>& connection);
    void whenReadable(const std::shared_ptr<Connection>& connection, Step next);
    void cancel(Connection& connection);
    // A connection's socket belongs to its strand: closed there, no completion races the close.
    static void closeOnItsStrand(const std::shared_ptr<Connection>& connection);
    void awaitDeadline();
    void closeExpired();
    void report(const ServiceStatus& status) const;

    // First in, last out: the loop must outlive everything below that runs on it.
    std::unique_ptr<IoThread> ioThread_;
    Strand strand_;
    ServiceStatusHandler onStatus_;
    std::chrono::milliseconds connectionDeadline_;

    // Set and cleared by start() and stop() on the caller's thread; the strand only reads it inside
    // stop()'s synchronous step.
    std::shared_ptr<Listener> listener_;
    // Read and written on the strand only.
    std::uint64_t nextConnectionID_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> activeConnections_;
    // Waits for the deadline of the oldest connection while there is one.
    DeadlineTimer deadlines_;
    bool awaitingDeadline_ = false;
};

} // namespace vorne
