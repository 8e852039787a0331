#include "mixer/X32OSCExchange.hpp"

#include "support/DottedIPv4.hpp"
#include "support/Serialized.hpp"

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <span>
#include <system_error>
#include <utility>

namespace vorne {

namespace {

// A reply carries its address, a type tag and one argument; the room after the address holds a
// tag and arguments well past the first, which is all that is read. A longer datagram is cut at
// the buffer's end, which still leaves the address and the first argument whole.
constexpr std::size_t kReplyRoomAfterAddress = 64;

} // namespace

X32OSCExchange::X32OSCExchange(Strand strand, asio::ip::udp::socket connection, std::optional<std::string> replyAddress,
                               std::shared_ptr<X32OSCExchangeSlots::Slot> slot, Continuation continuation)
    : strand_(std::move(strand)), connection_(std::move(connection)), replyAddress_(std::move(replyAddress)),
      slot_(std::move(slot)), continuation_(std::move(continuation)), timeout_(strand_) {}

void X32OSCExchange::send(std::vector<X32OSCBytes> messages, std::chrono::milliseconds timeout) {
    messages_ = std::move(messages);
    timeout_.expires_after(timeout);
    timeout_.async_wait([self = shared_from_this()](std::error_code) { self->end(nullptr, std::nullopt); });
    send(std::size_t{0});
}

void X32OSCExchange::send(std::size_t first) {
    if (first == messages_.size()) {
        if (replyAddress_) {
            receive(std::make_shared<std::vector<std::uint8_t>>(X32OSC::oscString(*replyAddress_).size() +
                                                                kReplyRoomAfterAddress));
        } else {
            end(nullptr, std::nullopt);
        }
        return;
    }
    connection_.async_send(
        asio::buffer(messages_[first]), [self = shared_from_this(), first](std::error_code error, std::size_t) {
            // After the end the socket is closed; this completion is only its echo.
            if (self->finished_) return;
            if (error) {
                self->end(std::make_exception_ptr(X32OSCError(X32OSCError::Kind::sendFailed, error)), std::nullopt);
                return;
            }
            self->send(first + 1);
        });
}

void X32OSCExchange::receive(std::shared_ptr<std::vector<std::uint8_t>> inbound) {
    // The completion owns the buffer, so it is freed when the exchange ends, not when the time-out
    // lets the exchange go.
    auto* buffer = inbound.get();
    connection_.async_receive(asio::buffer(*buffer), [self = shared_from_this(), inbound = std::move(inbound)](
                                                         std::error_code error, std::size_t size) mutable {
        if (self->finished_) return;
        if (error) {
            self->end(std::make_exception_ptr(X32OSCError(X32OSCError::Kind::receiveFailed, error)), std::nullopt);
            return;
        }
        const auto value =
            X32OSC::replyValue(std::span<const std::uint8_t>(inbound->data(), size), *self->replyAddress_);
        if (!value) {
            self->receive(std::move(inbound));
            return;
        }
        self->end(nullptr, value);
    });
}

void X32OSCExchange::end(std::exception_ptr error, std::optional<double> value) {
    if (finished_) return;
    finished_ = true;
    std::error_code ignored;
    connection_.close(ignored);
    slot_.reset();
    // Moving the continuation out lets the caller's executor go idle now, not when the time-out fires.
    auto continuation = std::exchange(continuation_, nullptr);
    continuation(std::move(error), value);
}

namespace X32OSC {

asio::awaitable<std::optional<double>> exchange(asio::any_io_executor poolExecutor, std::vector<X32OSCBytes> messages,
                                                BravikAgentMixerTarget target, std::optional<std::string> replyAddress,
                                                std::chrono::milliseconds timeout) {
    const auto address = parseDottedIPv4(target.host);
    if (!address) throw X32OSCError(X32OSCError::Kind::invalidHost);
    auto slot = co_await X32OSCExchangeSlots::shared().acquire();

    // A socket of its own gives every exchange its own ephemeral port. The kernel may hand that
    // port to a later exchange while a late reply is still on its way, which is why the reply is
    // also told by its address.
    Strand strand = asio::make_strand(poolExecutor);
    asio::ip::udp::socket connection(strand);
    std::error_code error;
    connection.open(asio::ip::udp::v4(), error);
    if (!error) connection.connect(asio::ip::udp::endpoint(asio::ip::address_v4(*address), target.port), error);
    if (error) throw X32OSCError(X32OSCError::Kind::connectFailed, error);

    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, std::optional<double>)>(
        [](auto handler, Strand strand, asio::ip::udp::socket connection, std::vector<X32OSCBytes> messages,
           std::optional<std::string> replyAddress, std::shared_ptr<X32OSCExchangeSlots::Slot> slot,
           std::chrono::milliseconds timeout) {
            auto exchange =
                std::make_shared<X32OSCExchange>(strand, std::move(connection), std::move(replyAddress),
                                                 std::move(slot), resumingOnItsExecutor(std::move(handler)));
            asio::dispatch(strand, [exchange, messages = std::move(messages), timeout]() mutable {
                exchange->send(std::move(messages), timeout);
            });
        },
        asio::use_awaitable, strand, std::move(connection), std::move(messages), std::move(replyAddress),
        std::move(slot), timeout);
}

asio::awaitable<std::optional<double>> query(asio::any_io_executor poolExecutor, std::string path,
                                             BravikAgentMixerTarget target, std::chrono::milliseconds timeout) {
    std::vector<X32OSCBytes> messages{message(path, std::nullopt, false)};
    try {
        co_return co_await exchange(std::move(poolExecutor), std::move(messages), std::move(target), std::move(path),
                                    timeout);
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace X32OSC
} // namespace vorne
