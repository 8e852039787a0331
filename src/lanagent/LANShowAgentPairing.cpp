// The link's door: connections from the moment they are accepted until they pair. It runs on a
// strand of its own, away from the cue timers, and what an unpaired peer may cost is bounded: a
// first line of at most 4 KiB, at most 8 such connections at once, a few seconds each.
#include "lanagent/LANShowAgent.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <utility>

#include <unistd.h>

namespace vorne {

namespace {

using asio::ip::tcp;

// Takes as long for a wrong code as for the right one, so the code cannot be found byte by byte.
bool sameSecret(std::string_view given, std::string_view expected) {
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto g = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto e = static_cast<unsigned char>(expected[i]);
        difference = static_cast<unsigned char>(difference | (g ^ e));
    }
    return difference == 0;
}

bool isPairingHello(const LANMessage& message, std::string_view pairingToken) {
    const auto* hello = std::get_if<LANAgentHello>(&message);
    return hello && hello->type == "agent.hello" && sameSecret(hello->pairingToken, pairingToken);
}

} // namespace

// A connection that has not paired yet.
struct LANShowAgent::Arrival {
    explicit Arrival(tcp::socket accepted) : socket(std::move(accepted)), deadline(socket.get_executor()) {}

    void close() {
        open = false;
        deadline.cancel();
        std::error_code ignored;
        socket.close(ignored);
    }

    tcp::socket socket;
    asio::steady_timer deadline;
    // Room for the longest hello and its line feed; a read never asks for more.
    std::array<char, maximumHelloBytes + 1> chunk{};
    std::string buffer;
    std::list<ArrivalPointer>::iterator place;
    bool open = true;
};

void LANShowAgent::accept(tcp::socket socket) {
    // Unpaired connections make room for a newcomer, the oldest first; paired ones never do.
    const auto taken = [this] { return pairedSlots_.load() + arrivals_.size(); };
    if (!arrivals_.empty() && (arrivals_.size() >= maximumUnpairedConnections || taken() >= maximumConnections)) {
        dismiss(arrivals_.front());
    }
    if (taken() >= maximumConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto arrival = std::make_shared<Arrival>(std::move(socket));
    arrival->place = arrivals_.insert(arrivals_.end(), arrival);
    arrival->deadline.expires_after(timing_.pairingDeadline);
    arrival->deadline.async_wait(asio::bind_executor(
        pairingStrand_, [weak = weak_from_this(), weakArrival = std::weak_ptr<Arrival>{arrival}](std::error_code error) {
            if (error) return;
            const auto self = weak.lock();
            const auto arrival = weakArrival.lock();
            if (self && arrival && arrival->open) self->dismiss(arrival);
        }));
    readHello(arrival);
}

void LANShowAgent::readHello(const ArrivalPointer& arrival) {
    const std::size_t room = arrival->chunk.size() - arrival->buffer.size();
    arrival->socket.async_read_some(
        asio::buffer(arrival->chunk.data(), room),
        asio::bind_executor(pairingStrand_, [weak = weak_from_this(), arrival](std::error_code error, std::size_t count) {
            if (const auto self = weak.lock()) self->onHelloBytes(arrival, error, count);
        }));
}

void LANShowAgent::onHelloBytes(const ArrivalPointer& arrival, std::error_code error, std::size_t count) {
    if (!arrival->open) return;
    if (error || count == 0) {
        dismiss(arrival);
        return;
    }
    auto& buffer = arrival->buffer;
    buffer.append(arrival->chunk.data(), count);
    // Empty lines before the hello are skipped like any other.
    buffer.erase(0, std::min(buffer.find_first_not_of('\n'), buffer.size()));
    const auto newline = buffer.find('\n');
    if (newline == std::string::npos) {
        if (buffer.size() > maximumHelloBytes) {
            dismiss(arrival);
        } else {
            readHello(arrival);
        }
        return;
    }
    try {
        if (isPairingHello(LANMessageDecoder::decode(std::string_view{buffer}.substr(0, newline)), pairingToken_)) {
            handOver(arrival, buffer.substr(newline + 1));
            return;
        }
    } catch (const std::exception&) {
    }
    dismiss(arrival);
}

void LANShowAgent::handOver(const ArrivalPointer& arrival, std::string leftover) {
    ++pairedSlots_;
    arrivals_.erase(arrival->place);
    arrival->open = false;
    arrival->deadline.cancel();
    std::error_code error;
    const auto protocol = arrival->socket.local_endpoint(error).protocol();
    const auto handle = error ? tcp::socket::native_handle_type{-1} : arrival->socket.release(error);
    if (error) {
        --pairedSlots_;
        arrival->close();
        return;
    }
    // The socket moves to the strand's own event loop, so that the paired peer is served there.
    asio::post(strand_, [weak = weak_from_this(), protocol, handle, leftover = std::move(leftover)]() mutable {
        if (const auto self = weak.lock()) {
            self->adoptPaired(protocol, handle, std::move(leftover));
        } else {
            ::close(handle);
        }
    });
}

void LANShowAgent::dismiss(const ArrivalPointer& arrival) {
    if (!arrival->open) return;
    arrival->close();
    // Last: `arrival` may be the list's own element.
    arrivals_.erase(arrival->place);
}

void LANShowAgent::dismissAllArrivals() {
    for (const auto& arrival : arrivals_) arrival->close();
    arrivals_.clear();
}

} // namespace vorne
