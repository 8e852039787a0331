#include "localapi/LoopbackHttpTransport.hpp"

#include "support/AcceptFailure.hpp"
#include "support/SystemErrorText.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <future>
#include <string>

namespace vorne {

struct LoopbackHttpTransport::Listener {
    Listener(const Strand& strand, Handler handler, std::uint16_t requestedPort)
        : acceptor(asio::any_io_executor{strand}), handler(std::make_shared<const Handler>(std::move(handler))),
          requestedPort(requestedPort) {}

    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<const Handler> handler;
    std::uint16_t requestedPort;
    std::uint16_t boundPort = 0; // known once ready, on the strand
    bool cancelled = false;      // by stop(), on the strand, which then reports the end itself
};

struct LoopbackHttpTransport::Connection {
    Connection(std::uint64_t id, asio::ip::tcp::socket socket, const asio::any_io_executor& io,
               std::shared_ptr<const Handler> handler, std::uint16_t localPort, DeadlineClock::time_point deadline)
        : id(id), deadline(deadline), strand(asio::make_strand(io)), socket(std::move(socket)), replyCheck(strand),
          handler(std::move(handler)), localPort(localPort) {}

    std::uint64_t id; // in the order of acceptance, and so of the deadlines
    // Counts from acceptance; nothing that happens on the connection moves it.
    DeadlineClock::time_point deadline;
    // Everything the connection does runs here, so connections go on side by side on the I/O threads.
    Strand strand;
    asio::ip::tcp::socket socket;
    // Looks again, while the reply is out, whether the client has taken all of it.
    asio::steady_timer replyCheck;
    // Only the bytes that arrived; it grows with each read by what that read brought.
    std::string buffer;
    std::shared_ptr<const Handler> handler;
    std::uint16_t localPort;
    bool draining = false; // the reply is out; what still arrives is dropped
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        std::error_code ignored;
        socket.close(ignored);
        replyCheck.cancel();
    }
};

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{100};

enum class PeerSide { open, finished, failed };

// Looks at the next byte without taking it or waiting: 1 when there is one, 0 at the peer's end,
// -1 with errno set otherwise.
ssize_t peekByte(asio::ip::tcp::socket& socket) {
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
}

// Asio hands over a read's bytes and the peer's end of stream in two completions. The framing
// needs to know whether the end already came with these bytes, so look without consuming anything.
PeerSide peekPeer(asio::ip::tcp::socket& socket) {
    const auto result = peekByte(socket);
    if (result > 0) return PeerSide::open;
    if (result == 0) return PeerSide::finished;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerSide::open;
    return PeerSide::failed;
}

// The socket itself stays blocking, which spares a system call per connection: each read and write
// of our own asks not to wait instead. An interrupted call is as good as one that would wait.
std::error_code failureOf(int error) {
    if (error == EINTR) return asio::error::would_block;
    return {error, asio::error::get_system_category()};
}

std::size_t receiveNow(asio::ip::tcp::socket& socket, char* into, std::size_t size, std::error_code& error) {
    const auto count = ::recv(socket.native_handle(), into, size, MSG_DONTWAIT);
    error = count < 0 ? failureOf(errno) : std::error_code{};
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::size_t sendNow(asio::ip::tcp::socket& socket, const std::string& bytes, std::error_code& error) {
    const auto count = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error = count < 0 ? failureOf(errno) : std::error_code{};
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

// Every byte written, our end of stream included, has reached the client and been acknowledged: a
// reset can no longer take any of it away.
bool replyAcknowledged(asio::ip::tcp::socket& socket) {
    int unacknowledged = 0;
    return ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

} // namespace

LoopbackHttpListenerError::LoopbackHttpListenerError(std::uint16_t port, std::error_code error)
    : std::runtime_error("Paikallista HTTP-rajapintaa ei voitu avata porttiin " + std::to_string(port) + ": " +
                         describeSystemError(error, ErrorSubject::network) + "."),
      port_(port), error_(error) {}

LoopbackHttpTransport::LoopbackHttpTransport(ServiceStatusHandler onStatus,
                                             std::chrono::milliseconds connectionDeadline)
    : ioThread_(std::make_unique<IoThread>("vorne-local-api", kBravikAgentIoThreads)),
      strand_(asio::make_strand(ioThread_->executor())), onStatus_(std::move(onStatus)),
      connectionDeadline_(connectionDeadline), deadlines_(strand_) {}

LoopbackHttpTransport::~LoopbackHttpTransport() {
    // The sockets belong to the strand; close them there so that no completion races with the close.
    // Their pending operations then finish, find this object gone and let the connections go.
    auto listener = std::move(listener_);
    auto connections = std::move(activeConnections_);
    try {
        asio::post(strand_, [listener = std::move(listener), connections = std::move(connections)]() {
            if (listener) {
                std::error_code ignored;
                listener->acceptor.close(ignored);
            }
            for (const auto& entry : connections) closeOnItsStrand(entry.second);
        });
    } catch (...) {
        // Only memory running out stops a post. The sockets then stay open until the I/O thread
        // stops its loop after its finishing time, which frees them with their pending operations.
    }
    // The I/O thread, the last member to go, ends once those completions have run; the strand goes
    // before it, while the loop's services that the strand points into still stand.
}

void LoopbackHttpTransport::closeOnItsStrand(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->strand, [connection] { connection->close(); });
}

void LoopbackHttpTransport::report(const ServiceStatus& status) const {
    if (onStatus_) onStatus_(status);
}

void LoopbackHttpTransport::start(std::uint16_t port, Handler handler) {
    if (listener_) return;
    report(ServiceStatus::starting());

    auto listener = std::make_shared<Listener>(strand_, std::move(handler), port);
    const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
    std::error_code error;
    listener->acceptor.open(endpoint.protocol(), error);
    if (!error) listener->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) listener->acceptor.bind(endpoint, error);
    if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Accepted connections inherit it: the reply goes out in one write, and Nagle's algorithm would
    // only hold its last segment back.
    if (!error) listener->acceptor.set_option(asio::ip::tcp::no_delay(true), error);
    if (error) throw LoopbackHttpListenerError(port, error);
    listener_ = listener;

    asio::post(strand_, [weak = weak_from_this(), listener]() {
        auto self = weak.lock();
        if (!self || !listener->acceptor.is_open()) return;
        std::error_code error;
        const auto bound = listener->acceptor.local_endpoint(error).port();
        listener->boundPort = error || bound == 0 ? listener->requestedPort : bound;
        self->report(ServiceStatus::ready(listener->boundPort));
        self->acceptNext(listener);
    });
}

void LoopbackHttpTransport::acceptNext(const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept(
        asio::any_io_executor{strand_},
        [weak = weak_from_this(), listener](std::error_code error, asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (!self || listener->cancelled) return;
            switch (error ? classifyAcceptFailure(error) : AcceptFailure::retryNow) {
            case AcceptFailure::retryNow: break;
            case AcceptFailure::retryLater: self->acceptAfterPause(listener); return;
            case AcceptFailure::fatal:
                // A failed listener stays in place until stop(), so start() keeps refusing.
                self->report(ServiceStatus::failed("Paikallisen HTTP-rajapinnan kuuntelija pysähtyi: " +
                                                   describeSystemError(error, ErrorSubject::network) + "."));
                return;
            }
            if (error) {
                // The error was one pending connection's (the peer gave up before we took it, for
                // example); the listener itself is fine.
                self->acceptNext(listener);
                return;
            }
            self->accept(listener, std::move(socket));
            self->acceptNext(listener);
        });
}

void LoopbackHttpTransport::acceptAfterPause(const std::shared_ptr<Listener>& listener) {
    // Out of descriptors or memory: accepting at once would fail again in a tight loop, while the
    // waiting clients stay queued in the kernel until some are freed.
    auto pause = std::make_shared<asio::steady_timer>(asio::any_io_executor{strand_}, kAcceptRetryPause);
    pause->async_wait([weak = weak_from_this(), listener, pause](std::error_code) {
        auto self = weak.lock();
        if (self && listener->acceptor.is_open()) self->acceptNext(listener);
    });
}

void LoopbackHttpTransport::accept(const std::shared_ptr<Listener>& listener, asio::ip::tcp::socket socket) {
    if (activeConnections_.size() >= kBravikAgentMaxConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection =
        std::make_shared<Connection>(nextConnectionID_++, std::move(socket), ioThread_->executor(), listener->handler,
                                     listener->boundPort, DeadlineClock::now() + connectionDeadline_);
    activeConnections_.emplace(connection->id, connection);
    if (!awaitingDeadline_) awaitDeadline();

    // The connection's strand is new, so its first read runs here at once rather than on a hand-over.
    asio::dispatch(connection->strand, [weak = weak_from_this(), connection] {
        if (auto self = weak.lock(); self && !connection->closed) self->receiveRequest(connection);
    });
}

// On the strand. One timer serves every connection: the table is in the order of the deadlines, so
// only the oldest connection's needs waiting for. A wait outlives the connection it was for, which
// costs one look at the table then, where cancelling would cost a completion per connection.
void LoopbackHttpTransport::awaitDeadline() {
    awaitingDeadline_ = true;
    deadlines_.expires_at(activeConnections_.begin()->second->deadline);
    deadlines_.async_wait([weak = weak_from_this()](std::error_code error) {
        auto self = weak.lock();
        if (error || !self) return;
        self->closeExpired();
    });
}

void LoopbackHttpTransport::closeExpired() {
    const auto now = DeadlineClock::now();
    while (!activeConnections_.empty() && activeConnections_.begin()->second->deadline <= now) {
        auto connection = std::move(activeConnections_.begin()->second);
        activeConnections_.erase(activeConnections_.begin());
        closeOnItsStrand(connection);
    }
    awaitingDeadline_ = false;
    if (!activeConnections_.empty()) awaitDeadline();
}

// On the connection's strand; the table follows on the transport's, at once when it is free.
void LoopbackHttpTransport::cancel(Connection& connection) {
    connection.close();
    asio::dispatch(strand_, [weak = weak_from_this(), id = connection.id] {
        if (auto self = weak.lock()) self->activeConnections_.erase(id);
    });
}

std::size_t LoopbackHttpTransport::readArrived(Connection& connection, std::error_code& error) {
    // Every read lands here first and only what it brought is kept by its connection; one area per
    // I/O thread, since a read is done before its handler returns.
    thread_local const auto area = std::make_unique_for_overwrite<char[]>(kBravikAgentReadSize);
    // Takes what has arrived and waits otherwise, so the buffer holds only real bytes.
    const auto count = receiveNow(connection.socket, area.get(), kBravikAgentReadSize, error);
    if (count > 0 && !connection.draining) connection.buffer.append(area.get(), count);
    return count;
}

void LoopbackHttpTransport::receiveRequest(const std::shared_ptr<Connection>& connection) {
    std::error_code error;
    const auto count = readArrived(*connection, error);
    if (error == asio::error::would_block) {
        whenReadable(connection, &LoopbackHttpTransport::receiveRequest);
        return;
    }
    // Only the end of the stream, or only an error: close without a word, whatever was gathered.
    if (count == 0) {
        cancel(*connection);
        return;
    }
    gathered(connection, error);
}

void LoopbackHttpTransport::gathered(const std::shared_ptr<Connection>& connection, std::error_code error) {
    auto parsed = BravikAgentRequest::read(connection->buffer);
    if (parsed.request) {
        handleRequest(connection, std::move(*parsed.request));
        return;
    }
    if (parsed.refused) {
        respond(connection, agentFailure(400, "invalid_http_request"));
        return;
    }
    // A head may come with the whole body it declares, however the bytes were cut into reads.
    const auto limit = std::max(kBravikAgentBufferLimit, parsed.messageSize.value_or(0));
    const auto peer = error ? PeerSide::failed : peekPeer(connection->socket);
    if (peer == PeerSide::open && connection->buffer.size() < limit) {
        receiveRequest(connection);
        return;
    }
    respond(connection, agentFailure(400, "invalid_http_request"));
}

void LoopbackHttpTransport::handleRequest(const std::shared_ptr<Connection>& connection, BravikAgentRequest request) {
    request.localPort = connection->localPort;
    // The task starts on the I/O thread; what takes time (files, the console) runs on the serialized
    // objects' own strands, so other connections go on meanwhile.
    asio::co_spawn(
        connection->strand,
        [self = shared_from_this(), connection, request = std::move(request)]() mutable -> asio::awaitable<void> {
            BravikAgentResponse response;
            try {
                response = co_await (*connection->handler)(std::move(request));
            } catch (...) {
                // The task runs on the connection's strand already.
                self->cancel(*connection);
                co_return;
            }
            self->respond(connection, response);
        },
        asio::detached);
}

void LoopbackHttpTransport::respond(const std::shared_ptr<Connection>& connection,
                                    const BravikAgentResponse& response) {
    auto message = std::make_shared<const std::string>(encodeAgentResponse(response));
    asio::dispatch(connection->strand, [weak = weak_from_this(), connection, message]() {
        // A connection closed meanwhile (its deadline, stop()) loses the reply.
        if (connection->closed) return;
        // What the socket takes at once needs no wait; most replies fit.
        std::error_code error;
        const auto written = sendNow(connection->socket, *message, error);
        if (error && error != asio::error::would_block) {
            if (auto self = weak.lock()) self->cancel(*connection);
            return;
        }
        if (written == message->size()) {
            if (auto self = weak.lock()) self->finish(connection);
            return;
        }
        asio::async_write(
            connection->socket, asio::buffer(*message) + written,
            asio::bind_executor(connection->strand, [weak, connection, message](std::error_code error, std::size_t) {
                auto self = weak.lock();
                if (!self) {
                    connection->close();
                } else if (error) {
                    self->cancel(*connection);
                } else {
                    self->finish(connection);
                }
            }));
    });
}

void LoopbackHttpTransport::finish(const std::shared_ptr<Connection>& connection) {
    // On the loopback a small reply is often acknowledged by the time it is written. With nothing
    // unread the close then ends the stream without a reset, and nothing is left for a later one to
    // take; closing at once spares the wait for the client's end.
    if (peekByte(connection->socket) <= 0 && replyAcknowledged(connection->socket)) {
        cancel(*connection);
        return;
    }
    // The reply may still be on its way. Closing now would answer any byte the client sends from here
    // on, or has sent unread, with a reset that destroys what has not reached it yet; so end our side
    // and drop what still comes until the client has taken the whole reply or has closed.
    std::error_code ignored;
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    connection->draining = true;
    drain(connection);
    if (!connection->closed) awaitAcknowledgement(connection);
}

void LoopbackHttpTransport::drain(const std::shared_ptr<Connection>& connection) {
    std::error_code error;
    std::size_t count = 0;
    do {
        count = readArrived(*connection, error);
    } while (!error && count > 0);
    if (error != asio::error::would_block || replyAcknowledged(connection->socket)) {
        cancel(*connection);
        return;
    }
    whenReadable(connection, &LoopbackHttpTransport::drain);
}

// The kernel tells of no acknowledgement, so look again after a short while; a client that has read
// its reply closes on its own before most looks, and the deadline ends a client that never reads.
void LoopbackHttpTransport::awaitAcknowledgement(const std::shared_ptr<Connection>& connection) {
    connection->replyCheck.expires_after(kBravikAgentReplyCheckInterval);
    connection->replyCheck.async_wait(
        [weak = weak_from_this(), weakConnection = std::weak_ptr{connection}](std::error_code error) {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (error || !self || !connection || connection->closed) return;
            if (replyAcknowledged(connection->socket)) {
                self->cancel(*connection);
            } else {
                self->awaitAcknowledgement(connection);
            }
        });
}

void LoopbackHttpTransport::whenReadable(const std::shared_ptr<Connection>& connection, Step next) {
    auto ready = [weak = weak_from_this(), connection, next](std::error_code waitError) {
        auto self = weak.lock();
        if (!self) {
            connection->close();
        } else if (waitError) {
            self->cancel(*connection);
        } else if (!connection->closed) {
            (self.get()->*next)(connection);
        }
    };
    connection->socket.async_wait(asio::socket_base::wait_read,
                                  asio::bind_executor(connection->strand, std::move(ready)));
}

void LoopbackHttpTransport::stop() {
    assert(!strand_.running_in_this_thread() && "stop() waits for the strand it would block");
    std::promise<void> done;
    asio::post(strand_, [this, &done]() {
        for (const auto& entry : activeConnections_) closeOnItsStrand(entry.second);
        activeConnections_.clear();
        deadlines_.cancel();
        awaitingDeadline_ = false;
        if (listener_) {
            listener_->cancelled = true;
            std::error_code ignored;
            listener_->acceptor.close(ignored);
        }
        done.set_value();
    });
    done.get_future().wait();
    const bool listened = listener_ != nullptr;
    listener_.reset();
    report(ServiceStatus::stopped());
    if (!listened) return;
    // The cancelled listener's end is reported from the strand, as its other changes are. Waiting for
    // that report keeps anything from being reported after stop() returned, when a new transport may
    // already be reporting to the same receiver.
    std::promise<void> reported;
    asio::post(strand_, [this, &reported] {
        report(ServiceStatus::stopped());
        reported.set_value();
    });
    reported.get_future().wait();
}

asio::any_io_executor LoopbackHttpTransport::executor() const { return ioThread_->executor(); }

std::size_t LoopbackHttpTransport::connectionCount() {
    assert(!strand_.running_in_this_thread());
    std::promise<std::size_t> count;
    asio::post(strand_, [this, &count]() { count.set_value(activeConnections_.size()); });
    return count.get_future().get();
}

} // namespace vorne
