/*
 * Screens each accepted connection until its first non-empty line proves it knows the pairing
 * code, then hands its raw socket handle and any bytes after that line to the owner. accept()
 * makes room, arms a pairing deadline and starts reading; onHelloBytes() either reads on, hands
 * over or dismisses. The list of arrivals and each Arrival's `open` flag are the shared state:
 * every completion checks `open` first, so a connection closed by a timeout, a refusal or
 * dismissAll() ignores reads and timers still in flight.
 */
#include "lanagent/PairingDoor.hpp"

#include "lanagent/LANProtocol.hpp"
#include "support/DeadlineClock.hpp"

#include <asio/bind_executor.hpp>

#include <array>
#include <utility>

#include <unistd.h>

namespace vorne {

namespace {

using asio::ip::tcp;

// Takes as long for a wrong code as for the right one, so the code cannot be found byte by byte.
bool sameSecret(std::string_view given, std::string_view expected) {
    // Starts at 1 on a length mismatch, so a prefix of the code never matches; the loop always
    // runs over the expected length, reading 0 past the end of `given`.
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto g = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto e = static_cast<unsigned char>(expected[i]);
        difference = static_cast<unsigned char>(difference | (g ^ e));
    }
    return difference == 0;
}

// Only an agent hello with the exact type text counts; any other message or type, or a wrong code,
// is a refusal.
bool isPairingHello(const LANMessage& message, std::string_view pairingToken) {
    const auto* hello = std::get_if<LANAgentHello>(&message);
    return hello && hello->type == "agent.hello" && sameSecret(hello->pairingToken, pairingToken);
}

} // namespace

// A connection that has not paired yet.
struct PairingDoor::Arrival {
    // The deadline timer shares the socket's executor; its handler is still bound to the strand in
    // accept().
    explicit Arrival(tcp::socket accepted) : socket(std::move(accepted)), deadline(socket.get_executor()) {}

    void close() {
        open = false;
        deadline.cancel();
        std::error_code ignored;
        socket.close(ignored);
    }

    tcp::socket socket;
    DeadlineTimer deadline;
    // Room for the longest hello and its line feed; a read never asks for more.
    std::array<char, maximumHelloBytes + 1> chunk{};
    std::string buffer;
    std::list<ArrivalPointer>::iterator place;
    bool open = true;
};

PairingDoor::PairingDoor(Strand strand, OwnerLink owner, std::string pairingToken,
                         std::chrono::milliseconds pairingDeadline, std::size_t maximumConnections,
                         std::size_t maximumUnpairedConnections, std::atomic<std::size_t>& pairedSlots,
                         PairedHandler onPaired)
    : strand_(std::move(strand)), owner_(std::move(owner)), pairingToken_(std::move(pairingToken)),
      pairingDeadline_(pairingDeadline), maximumConnections_(maximumConnections),
      maximumUnpairedConnections_(maximumUnpairedConnections), pairedSlots_(pairedSlots),
      onPaired_(std::move(onPaired)) {}

PairingDoor::~PairingDoor() = default;

void PairingDoor::accept(tcp::socket socket) {
    // Paired connections count against the total too, so a newcomer may have to push out an
    // unpaired one even below the unpaired limit.
    const auto taken = [this] { return pairedSlots_.load() + arrivals_.size(); };
    // Example: 8 unpaired at a limit of 8 pushes out the oldest; with every slot held by paired
    // connections and none unpaired, nothing is pushed out and the check below closes the
    // newcomer.
    if (!arrivals_.empty() && (arrivals_.size() >= maximumUnpairedConnections_ || taken() >= maximumConnections_)) {
        dismiss(arrivals_.front());
    }
    if (taken() >= maximumConnections_) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto arrival = std::make_shared<Arrival>(std::move(socket));
    arrival->place = arrivals_.insert(arrivals_.end(), arrival);
    arrival->deadline.expires_after(pairingDeadline_);
    arrival->deadline.async_wait(asio::bind_executor(
        strand_, [this, owner = owner_(), weakArrival = std::weak_ptr<Arrival>{arrival}](std::error_code error) {
            if (error) return;
            const auto alive = owner.lock();
            const auto arrival = weakArrival.lock();
            if (alive && arrival && arrival->open) dismiss(arrival);
        }));
    readHello(arrival);
}

void PairingDoor::readHello(const ArrivalPointer& arrival) {
    // Bounds the buffer at one byte over maximumHelloBytes; a buffer that long without a line feed
    // is dismissed before a read could ask for zero bytes.
    const std::size_t room = arrival->chunk.size() - arrival->buffer.size();
    arrival->socket.async_read_some(
        asio::buffer(arrival->chunk.data(), room),
        asio::bind_executor(strand_, [this, owner = owner_(), arrival](std::error_code error, std::size_t count) {
            if (const auto alive = owner.lock()) onHelloBytes(arrival, error, count);
        }));
}

void PairingDoor::onHelloBytes(const ArrivalPointer& arrival, std::error_code error, std::size_t count) {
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
        // A decoder exception is treated like a wrong hello and falls through to dismiss().
        if (isPairingHello(LANMessageDecoder::decode(std::string_view{buffer}.substr(0, newline)), pairingToken_)) {
            handOver(arrival, buffer.substr(newline + 1));
            return;
        }
    } catch (const std::exception&) {
    }
    dismiss(arrival);
}

void PairingDoor::handOver(const ArrivalPointer& arrival, std::string leftover) {
    // Raised before the arrival leaves the list, so paired plus unpaired never undercounts while
    // the handle is passed on.
    ++pairedSlots_;
    arrivals_.erase(arrival->place);
    // Cleared before the timer is cancelled so a read or deadline completion already queued does
    // nothing.
    arrival->open = false;
    arrival->deadline.cancel();
    std::error_code error;
    // Read before release(), which leaves the socket without a handle.
    const auto protocol = arrival->socket.local_endpoint(error).protocol();
    const auto handle = error ? tcp::socket::native_handle_type{-1} : arrival->socket.release(error);
    if (error) {
        --pairedSlots_;
        arrival->close();
        return;
    }
    if (onPaired_) {
        // From here the handler owns the handle and the slot; the door keeps neither.
        onPaired_(protocol, handle, std::move(leftover));
    } else {
        ::close(handle);
        --pairedSlots_;
    }
}

void PairingDoor::dismiss(const ArrivalPointer& arrival) {
    // Makes repeated dismissals of the same arrival, from timer, read and accept, harmless.
    if (!arrival->open) return;
    arrival->close();
    // Last: `arrival` may be the list's own element.
    arrivals_.erase(arrival->place);
}

void PairingDoor::dismissAll() {
    // Each read still in flight holds its arrival and sees `open` false when it completes.
    for (const auto& arrival : arrivals_) arrival->close();
    arrivals_.clear();
}

} // namespace vorne
