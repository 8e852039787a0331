#include "localserver/X32OSCExchange.hpp"

#include <asio/buffer.hpp>

#include <array>
#include <memory>

#include <span>
#include <system_error>
#include <utility>

namespace vorne {

X32OSCExchange::X32OSCExchange(Strand strand, asio::ip::udp::socket connection, bool expectsReply,
                               Continuation continuation)
    : strand_(std::move(strand)),
      connection_(std::move(connection)),
      expectsReply_(expectsReply),
      continuation_(std::move(continuation)),
      timeout_(strand_) {}

void X32OSCExchange::send(std::vector<X32OSCBytes> messages, std::chrono::milliseconds timeout) {
    messages_ = std::move(messages);
    timeout_.expires_after(timeout);
    timeout_.async_wait([self = shared_from_this()](std::error_code) { self->end(nullptr, std::nullopt); });
    send(std::size_t{0});
}

void X32OSCExchange::send(std::size_t first) {
    if (first == messages_.size()) {
        if (expectsReply_) {
            receive();
        } else {
            end(nullptr, std::nullopt);
        }
        return;
    }
    connection_.async_send(asio::buffer(messages_[first]),
                           [self = shared_from_this(), first](std::error_code error, std::size_t) {
                               // After the end the socket is closed; this completion is only its echo.
                               if (self->finished_) return;
                               if (error) {
                                   self->end(std::make_exception_ptr(X32OSCError(X32OSCError::Kind::sendFailed, error)),
                                             std::nullopt);
                                   return;
                               }
                               self->send(first + 1);
                           });
}

void X32OSCExchange::receive() {
    // The largest UDP payload fits, so a reply is never cut short. The completion owns the buffer,
    // so it is freed when the exchange ends, not when the time-out lets the exchange go.
    auto inbound = std::make_shared<std::array<std::uint8_t, 65536>>();
    connection_.async_receive(asio::buffer(*inbound), [self = shared_from_this(), inbound](std::error_code error,
                                                                                           std::size_t size) {
        if (self->finished_) return;
        if (error) {
            self->end(std::make_exception_ptr(X32OSCError(X32OSCError::Kind::receiveFailed, error)), std::nullopt);
            return;
        }
        self->end(nullptr, X32OSC::parseFirstNumber(std::span<const std::uint8_t>(inbound->data(), size)));
    });
}

void X32OSCExchange::end(std::exception_ptr error, std::optional<double> value) {
    if (finished_) return;
    finished_ = true;
    std::error_code ignored;
    connection_.close(ignored);
    // Moving the continuation out lets the caller's executor go idle now, not when the time-out fires.
    auto continuation = std::exchange(continuation_, nullptr);
    continuation(std::move(error), value);
}

} // namespace vorne
