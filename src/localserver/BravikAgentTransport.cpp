/*
 * Serves the local API over HTTP on 127.0.0.1. The listener, the connection table and each
 * connection's deadline live on one strand made from the pool executor. Each accepted socket
 * gathers bytes until BravikAgentRequest::parse yields a request. The handler then runs on the
 * pool, and its reply is written back on the strand, after which the connection is cancelled.
 * start() and stop() run on the caller's thread. stop() and connectionCount() block until their
 * strand step has run.
 */
#include "localserver/BravikAgentTransport.hpp"

#include "support/AcceptFailure.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <future>
#include <string>

namespace vorne {

struct BravikAgentTransport::Listener {
    // The handler is held through a shared pointer that every connection copies, so all
    // connections share one handler. requestedPort is the fallback for the ready report.
    Listener(const Strand& strand, Handler handler, std::uint16_t requestedPort)
        : acceptor(asio::any_io_executor{strand}), handler(std::make_shared<const Handler>(std::move(handler))),
          requestedPort(requestedPort) {}

    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<const Handler> handler;
    std::uint16_t requestedPort;
};

// id keys activeConnections_, and buffer holds every byte gathered so far.
struct BravikAgentTransport::Connection {
    Connection(asio::ip::tcp::socket socket, const Strand& strand, std::shared_ptr<const Handler> handler)
        : id(Uuid::random()), socket(std::move(socket)), deadline(asio::any_io_executor{strand}),
          handler(std::move(handler)) {}

    Uuid id;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    std::string buffer;
    std::shared_ptr<const Handler> handler;
    bool closed = false;

    // Closing twice does nothing. Errors are ignored, and cancelling the deadline makes its wait
    // complete with an error, which the waiter ignores.
    void close() {
        if (closed) return;
        closed = true;
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        deadline.cancel();
    }
};

namespace {

// The wait after a retryLater accept failure.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

enum class PeerSide { open, finished, failed };

// Asio hands over a read's bytes and the peer's end of stream in two completions. The framing
// needs to know whether the end already came with these bytes, so look without consuming anything.
PeerSide peekPeer(asio::ip::tcp::socket& socket) {
    char byte;
    // MSG_DONTWAIT keeps the peek from blocking the strand. A byte means the peer may still send,
    // 0 means it shut down its side, and EAGAIN, EWOULDBLOCK or EINTR mean nothing is pending yet.
    const auto result = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (result > 0) return PeerSide::open;
    if (result == 0) return PeerSide::finished;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerSide::open;
    return PeerSide::failed;
}

} // namespace

BravikAgentTransport::BravikAgentTransport(asio::any_io_executor poolExecutor, BravikCloudAgentStatusHandler onStatus,
                                           std::chrono::milliseconds connectionDeadline)
    : poolExecutor_(std::move(poolExecutor)), strand_(asio::make_strand(poolExecutor_)),
      onStatus_(std::move(onStatus)), connectionDeadline_(connectionDeadline) {}

BravikAgentTransport::~BravikAgentTransport() {
    // The sockets belong to the strand; close them there so that no completion races with the close.
    // Their pending operations then finish, find this object gone and let the connections go.
    auto listener = std::move(listener_);
    auto connections = std::move(activeConnections_);
    // The lambda captures no this and owns the listener and the connections until it runs on the
    // strand.
    asio::post(strand_, [listener = std::move(listener), connections = std::move(connections)]() {
        if (listener) {
            std::error_code ignored;
            listener->acceptor.close(ignored);
        }
        for (const auto& [id, connection] : connections) connection->close();
    });
}

void BravikAgentTransport::report(const BravikCloudAgentStatus& status) const {
    if (onStatus_) onStatus_(status);
}

void BravikAgentTransport::start(std::uint16_t port, Handler handler) {
    // Any listener in place, including one that failed fatally while accepting, makes this a
    // no-op.
    if (listener_) return;
    report(BravikCloudAgentStatus::starting());

    auto listener = std::make_shared<Listener>(strand_, std::move(handler), port);
    const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
    // These throwing overloads leave listener_ empty when they fail, so start() can be tried
    // again, though `starting` was already reported.
    listener->acceptor.open(endpoint.protocol());
    listener->acceptor.set_option(asio::socket_base::reuse_address(true));
    listener->acceptor.bind(endpoint);
    listener->acceptor.listen(asio::socket_base::max_listen_connections);
    listener_ = listener;

    // Posted, so `ready` comes from the strand, possibly after start() returns. It is skipped when
    // stop() already closed the acceptor or the transport is gone.
    asio::post(strand_, [weak = weak_from_this(), listener]() {
        auto self = weak.lock();
        if (!self || !listener->acceptor.is_open()) return;
        std::error_code error;
        const auto bound = listener->acceptor.local_endpoint(error).port();
        // Asking for port 0 reports the port the kernel chose; requestedPort is used only when
        // that lookup fails.
        self->report(BravikCloudAgentStatus::ready(error || bound == 0 ? listener->requestedPort : bound));
        self->acceptNext(listener);
    });
}

void BravikAgentTransport::acceptNext(const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept(
        asio::any_io_executor{strand_},
        [weak = weak_from_this(), listener](std::error_code error, asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (!self) return;
            // Closing the acceptor in stop() or the destructor aborts the pending accept; this is
            // stop()'s second `stopped` report.
            if (error == asio::error::operation_aborted) {
                self->report(BravikCloudAgentStatus::stopped());
                return;
            }
            // Success maps to retryNow, so both success and a per-connection error pass through
            // the break.
            switch (error ? classifyAcceptFailure(error) : AcceptFailure::retryNow) {
            case AcceptFailure::retryNow: break;
            case AcceptFailure::retryLater: self->acceptAfterPause(listener); return;
            case AcceptFailure::fatal:
                // A failed listener stays in place until stop(), so start() keeps refusing.
                self->report(BravikCloudAgentStatus::failed(error.message()));
                return;
            }
            if (error) {
                // The error was one pending connection's (the peer gave up before we took it, for
                // example); the listener itself is fine.
                self->acceptNext(listener);
                return;
            }
            self->accept(listener, std::move(socket));
            // The accept is re-armed only after the socket is taken, so at most one accept is
            // pending.
            self->acceptNext(listener);
        });
}

void BravikAgentTransport::acceptAfterPause(const std::shared_ptr<Listener>& listener) {
    // Out of descriptors or memory: accepting at once would fail again in a tight loop, while the
    // waiting clients stay queued in the kernel until some are freed.
    auto pause = std::make_shared<asio::steady_timer>(asio::any_io_executor{strand_}, kAcceptRetryPause);
    pause->async_wait([weak = weak_from_this(), listener, pause](std::error_code) {
        auto self = weak.lock();
        if (self && listener->acceptor.is_open()) self->acceptNext(listener);
    });
}

void BravikAgentTransport::accept(const std::shared_ptr<Listener>& listener, asio::ip::tcp::socket socket) {
    // With 32 connections in the table, a new socket is closed without any reply.
    if (activeConnections_.size() >= kBravikAgentMaxConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), strand_, listener->handler);
    activeConnections_.emplace(connection->id, connection);

    // Counts from acceptance; nothing that happens on the connection moves it.
    connection->deadline.expires_after(connectionDeadline_);
    // The deadline counts from acceptance. When cancel() closes the connection first, the wait
    // completes with an error and returns here.
    connection->deadline.async_wait([weak = weak_from_this(), weakConnection = std::weak_ptr{connection}](
                                        std::error_code error) {
        if (error) return;
        auto self = weak.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection) return;
        if (self->activeConnections_.contains(connection->id)) self->cancel(*connection);
    });

    receiveRequest(connection);
}

void BravikAgentTransport::cancel(Connection& connection) {
    // Pending completions may still hold the connection, so it can outlive its table entry.
    connection.close();
    activeConnections_.erase(connection.id);
}

void BravikAgentTransport::receiveRequest(const std::shared_ptr<Connection>& connection) {
    const auto gathered = connection->buffer.size();
    // The buffer grows by a full read's size and is trimmed to what arrived: 100 bytes gathered,
    // 40 read, gives 140.
    connection->buffer.resize(gathered + kBravikAgentReadSize);
    connection->socket.async_read_some(
        asio::buffer(connection->buffer.data() + gathered, kBravikAgentReadSize),
        [weak = weak_from_this(), connection, gathered](std::error_code error, std::size_t count) {
            connection->buffer.resize(gathered + count);
            auto self = weak.lock();
            if (!self) {
                connection->close();
                return;
            }
            // Only the end of the stream, or only an error: close without a word, whatever was gathered.
            if (count == 0) {
                self->cancel(*connection);
                return;
            }

            // The whole buffer is parsed again after every read.
            if (auto request = BravikAgentRequest::parse(connection->buffer)) {
                // Bytes after the request are never read.
                asio::co_spawn(
                    self->poolExecutor_,
                    [self, connection, request = std::move(*request)]() mutable -> asio::awaitable<void> {
                        BravikAgentResponse response;
                        try {
                            response = co_await (*connection->handler)(std::move(request));
                        } catch (...) {
                            // A handler that throws gets no reply; the cancel is posted because
                            // this coroutine is not on the strand.
                            asio::post(self->strand_, [self, connection] { self->cancel(*connection); });
                            co_return;
                        }
                        self->respond(connection, response);
                    },
                    asio::detached);
                return;
            }

            const auto peer = error ? PeerSide::failed : peekPeer(connection->socket);
            // With an error, a peer that has ended, or a full buffer, no further read is made. A
            // first read that fills all 65,536 bytes without a request gets 400 at once.
            if (peer == PeerSide::open && connection->buffer.size() < kBravikAgentBufferLimit) {
                self->receiveRequest(connection);
                return;
            }
            // Malformed input, a request cut short by the peer's end, and an oversized one all get
            // the same 400.
            self->respond(connection, agentFailure(400, "invalid_http_request"));
        });
}

void BravikAgentTransport::respond(const std::shared_ptr<Connection>& connection, const BravikAgentResponse& response) {
    // Encoded once, and shared so that the bytes outlive the write.
    auto message = std::make_shared<const std::string>(encodeAgentResponse(response));
    // Runs inline when already on the strand, as from the read handler, and is queued when called
    // from the pool.
    asio::dispatch(strand_, [weak = weak_from_this(), connection, message]() {
        // A connection closed meanwhile (its deadline, stop()) loses the reply.
        if (connection->closed) return;
        asio::async_write(connection->socket, asio::buffer(*message),
                          [weak, connection, message](std::error_code, std::size_t) {
                              if (auto self = weak.lock()) {
                                  self->cancel(*connection);
                              } else {
                                  connection->close();
                              }
                          });
    });
}

void BravikAgentTransport::stop() {
    // Posting to the strand and then waiting from it would never return.
    assert(!strand_.running_in_this_thread() && "stop() waits for the strand it would block");
    std::promise<void> done;
    // Capturing this and done by reference holds because stop() waits until this has run.
    asio::post(strand_, [this, &done]() {
        for (const auto& [id, connection] : activeConnections_) connection->close();
        activeConnections_.clear();
        // The listener's own cancellation reports `stopped` once more from the strand.
        if (listener_) {
            std::error_code ignored;
            listener_->acceptor.close(ignored);
        }
        done.set_value();
    });
    done.get_future().wait();
    // Cleared only after the strand step, so a later start() can make a new listener.
    listener_.reset();
    // Reported from the caller's thread, whether or not a listener was in place.
    report(BravikCloudAgentStatus::stopped());
}

std::size_t BravikAgentTransport::connectionCount() {
    assert(!strand_.running_in_this_thread());
    std::promise<std::size_t> count;
    // The table is read on the strand, where it is written.
    asio::post(strand_, [this, &count]() { count.set_value(activeConnections_.size()); });
    return count.get_future().get();
}

} // namespace vorne
