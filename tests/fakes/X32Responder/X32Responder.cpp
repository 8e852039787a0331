/*
 * Fakes a console: one thread runs io_, receives each datagram, records it, decodes it and then
 * stores a write, registers an "/xremote" client or answers a query. The value table, the reply
 * settings, the client table and the record are shared with setters called from the test thread
 * and live under mutex_. handle works out what to send while it holds the lock and sends only
 * after releasing it. Sends happen only on the io_ thread: handlers and timers run there, and
 * changeOnSurface and close post their work to it.
 */
#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <future>
#include <memory>

namespace vorne::fakes {
namespace {

using asio::ip::udp;

void appendPadded(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    do out.push_back(0);
    while (out.size() % 4 != 0);
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t bits) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Reads a NUL-ended string from `at` and moves `at` past its padding. For "/xremote", the NUL is
// at index 8, so `at` becomes (8+4)/4*4 = 12. With no NUL left, or `at` past the end (clamped by
// min), the result is none.
std::optional<std::string> paddedString(const std::vector<std::uint8_t>& bytes, std::size_t& at) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()));
    const auto nul = std::find(begin, bytes.end(), std::uint8_t{0});
    if (nul == bytes.end()) return std::nullopt;
    std::string text(begin, nul);
    at = (static_cast<std::size_t>(nul - bytes.begin()) + 4) / 4 * 4;
    return text;
}

// How many steps a console keeps a float parameter in, by the end of its path.
std::optional<int> gridSteps(const std::string& path) {
    // An EQ path must have a single character after its last '/', so "/ch/01/eq/1/g" gives 121
    // steps, while "/ch/01/eq/1/type" gives none.
    if (path.ends_with("/level") || path.ends_with("/fader")) return 1024;
    if (path.find("/eq/") == std::string::npos || path.size() < 2 || path[path.size() - 2] != '/') return std::nullopt;
    switch (path.back()) {
    case 'f': return 201;
    case 'g': return 121;
    case 'q': return 72;
    default: return std::nullopt;
    }
}

// Clamps the value to 0..1 and rounds it to the nearest k/(steps-1). For example, 0.5 with 1024
// steps gives 511.5, which rounds to 512, so the result is 512/1023.
float onGrid(float value, int steps) {
    const double last = steps - 1;
    return static_cast<float>(std::round(std::clamp(static_cast<double>(value), 0.0, 1.0) * last) / last);
}

} // namespace

// Only the tag's second character is looked at, so at most one argument is read. A tag of just ","
// gives a query with no argument. The result is none when the argument's 4 bytes are not all
// there, or when the tag is not 'f' or 'i'.
std::optional<X32DecodedMessage> decodeX32Message(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    auto address = paddedString(bytes, at);
    if (!address) return std::nullopt;
    auto tag = paddedString(bytes, at);
    if (!tag || tag->empty() || (*tag)[0] != ',') return std::nullopt;
    X32DecodedMessage out{*address, *tag, std::nullopt};
    if (tag->size() == 1) return out;
    if (at + 4 > bytes.size()) return std::nullopt;
    const std::uint32_t bits = std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                               std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    if ((*tag)[1] == 'f')
        out.argument = std::bit_cast<float>(bits);
    else if ((*tag)[1] == 'i')
        out.argument = static_cast<std::int32_t>(bits);
    else
        return std::nullopt;
    return out;
}

// The socket is bound before the body runs. port_ reads the real port back when 0 was asked for.
// The first receive is queued before the thread starts, so io_.run() has work and does not return
// at once.
X32Responder::X32Responder(std::uint16_t port, std::chrono::steady_clock::duration remoteClientLifetime)
    : socket_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)),
      remoteClientLifetime_(remoteClientLifetime) {
    port_ = socket_.local_endpoint().port();
    receive();
    thread_ = std::thread([this] { io_.run(); });
}

// stop makes run return and drops pending handlers, such as delayed answers; the thread is joined
// before the socket and io_ are destroyed.
X32Responder::~X32Responder() {
    io_.stop();
    thread_.join();
}

void X32Responder::receive() {
    // inbound_ and sender_ are shared by every receive; this is sound only because the next
    // receive is queued from inside this handler, after the bytes have been copied out.
    socket_.async_receive_from(asio::buffer(inbound_), sender_, [this](std::error_code error, std::size_t size) {
        // After close the handler sees the operation aborted or the socket shut, and it stops
        // re-arming. Any other error skips that datagram but keeps listening.
        if (error == asio::error::operation_aborted || !socket_.is_open()) return;
        if (!error)
            handle(std::vector<std::uint8_t>(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(size)),
                   sender_);
        receive();
    });
}

void X32Responder::handle(std::vector<std::uint8_t> bytes, udp::endpoint sender) {
    std::vector<std::vector<std::uint8_t>> answers;
    std::vector<std::vector<std::uint8_t>> updates;
    std::vector<udp::endpoint> receivers;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        // Every datagram is recorded before decoding, including ones that do not decode.
        received_.push_back({bytes, sender.port()});
        if (const auto message = decodeX32Message(bytes)) {
            if (message->argument) {
                // A write changes the table even for silenced paths. The update carries the stored
                // value, which may be grid-rounded, and goes to live clients other than the
                // writer; the writer itself gets no answer.
                std::visit([&](auto v) { store(message->address, v); }, *message->argument);
                if (auto update = valueMessage(message->address)) {
                    updates.push_back(std::move(*update));
                    receivers = updateReceivers(sender);
                }
            } else if (message->address == "/xremote") {
                registerRemoteClient(sender);
            } else {
                // The stray is queued ahead of the answer, and sendTo keeps that order.
                if (const auto stray = strays_.find(message->address); stray != strays_.end()) {
                    answers.push_back(stray->second);
                }
                if (!silent_ && !silenced_.contains(message->address)) {
                    if (auto answer = answerFor(message->address)) answers.push_back(std::move(*answer));
                }
            }
        }
        delay = delay_;
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    arrived_.notify_all();
    // Updates are never delayed; setReplyDelay affects only answers to queries.
    sendTo(std::move(updates), std::move(receivers));
    if (answers.empty()) return;
    if (delay.count() == 0) {
        sendTo(std::move(answers), {sender});
        return;
    }
    // The timer is captured in its own handler, so it lives until that handler runs. A cancelled
    // timer (error) sends nothing.
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([this, timer, answers = std::move(answers), sender](std::error_code error) mutable {
        if (error) return;
        sendTo(std::move(answers), {sender});
    });
}

// Each receiver gets every datagram in order. A failed send, for example to a client port that has
// been closed, is ignored.
void X32Responder::sendTo(std::vector<std::vector<std::uint8_t>> datagrams, std::vector<udp::endpoint> receivers) {
    if (!socket_.is_open()) return;
    for (const auto& receiver : receivers) {
        for (const auto& datagram : datagrams) {
            std::error_code ignored;
            socket_.send_to(asio::buffer(datagram), receiver, 0, ignored);
        }
    }
}

void X32Responder::store(const std::string& path, Value value) {
    // Only floats are rounded, and only on paths gridSteps knows; integers are stored as they
    // came.
    if (auto* f = std::get_if<float>(&value); f && roundsToGrid_) {
        if (const auto steps = gridSteps(path)) *f = onGrid(*f, *steps);
    }
    table_[path] = value;
}

// A known sender only gets a new expiry. A new sender takes an empty slot while fewer than
// kRemoteClientSlots are used, and otherwise the first expired slot; if every slot is live,
// nothing changes.
void X32Responder::registerRemoteClient(const udp::endpoint& sender) {
    const auto now = std::chrono::steady_clock::now();
    const RemoteClient fresh{sender, now + remoteClientLifetime_};
    for (auto& client : remoteClients_) {
        if (client.endpoint == sender) {
            client = fresh;
            return;
        }
    }
    if (remoteClients_.size() < kRemoteClientSlots) {
        remoteClients_.push_back(fresh);
        return;
    }
    // A full table of live clients has no place for the newcomer; it is not told so.
    for (auto& client : remoteClients_) {
        if (client.expiresAt <= now) {
            client = fresh;
            return;
        }
    }
}

std::vector<udp::endpoint> X32Responder::updateReceivers(const std::optional<udp::endpoint>& except) const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<udp::endpoint> out;
    for (const auto& client : remoteClients_) {
        // Comparing with an empty `except` never matches, so nullopt leaves out no client.
        if (client.expiresAt > now && client.endpoint != except) out.push_back(client.endpoint);
    }
    return out;
}

// A raw reply comes first, then an alias, then the table under the path itself. An alias answer
// carries replyPath as its address, not the path that was asked.
std::optional<std::vector<std::uint8_t>> X32Responder::answerFor(const std::string& path) const {
    if (const auto raw = rawReplies_.find(path); raw != rawReplies_.end()) return raw->second;
    const auto alias = replyPaths_.find(path);
    return valueMessage(alias != replyPaths_.end() ? alias->second : path);
}

// Builds "path ,f value" or "path ,i value" from the table; for example "/ch/01/mix/fader" (16
// bytes) gives 20 + 4 + 4 = 28 bytes.
std::optional<std::vector<std::uint8_t>> X32Responder::valueMessage(const std::string& path) const {
    const auto value = table_.find(path);
    if (value == table_.end()) return std::nullopt;
    std::vector<std::uint8_t> out;
    appendPadded(out, path);
    if (const auto* f = std::get_if<float>(&value->second)) {
        appendPadded(out, ",f");
        appendBigEndian(out, std::bit_cast<std::uint32_t>(*f));
    } else {
        appendPadded(out, ",i");
        appendBigEndian(out, static_cast<std::uint32_t>(std::get<std::int32_t>(value->second)));
    }
    return out;
}

// setFloat goes straight to the table, with no grid rounding and no updates to clients; setInteger
// at 405 does the same for integers.
void X32Responder::setFloat(const std::string& path, float value) {
    std::lock_guard lock(mutex_);
    table_[path] = value;
}

void X32Responder::setInteger(const std::string& path, std::int32_t value) {
    std::lock_guard lock(mutex_);
    table_[path] = value;
}

std::optional<double> X32Responder::value(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(path);
    if (found == table_.end()) return std::nullopt;
    return std::visit([](auto v) { return static_cast<double>(v); }, found->second);
}

void X32Responder::setRawReply(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    rawReplies_[path] = std::move(bytes);
}

void X32Responder::answerAs(const std::string& path, const std::string& replyPath) {
    std::lock_guard lock(mutex_);
    replyPaths_[path] = replyPath;
}

void X32Responder::sendBeforeReplies(const std::string& path, std::vector<std::uint8_t> stray) {
    std::lock_guard lock(mutex_);
    strays_[path] = std::move(stray);
}

void X32Responder::silence(const std::string& path) {
    std::lock_guard lock(mutex_);
    silenced_.insert(path);
}

void X32Responder::silenceAll() {
    std::lock_guard lock(mutex_);
    silent_ = true;
}

void X32Responder::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void X32Responder::roundWritesToGrid() {
    std::lock_guard lock(mutex_);
    roundsToGrid_ = true;
}

void X32Responder::changeOnSurface(const std::string& path, float value) {
    std::vector<std::vector<std::uint8_t>> updates;
    std::vector<udp::endpoint> receivers;
    {
        std::lock_guard lock(mutex_);
        store(path, value);
        // store has just written the path, so valueMessage cannot come back empty here.
        updates.push_back(*valueMessage(path));
        receivers = updateReceivers(std::nullopt);
    }
    // The socket belongs to the responder's thread.
    asio::post(io_, [this, updates = std::move(updates), receivers = std::move(receivers)]() mutable {
        sendTo(std::move(updates), std::move(receivers));
    });
}

std::vector<std::uint16_t> X32Responder::remoteClients() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> ports;
    // Only clients that have not expired are reported.
    for (const auto& client : updateReceivers(std::nullopt)) ports.push_back(client.port());
    return ports;
}

std::vector<X32Datagram> X32Responder::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void X32Responder::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
    // shrink_to_fit gives back the memory as well, not just the entries.
    received_.shrink_to_fit();
}

bool X32Responder::waitForDatagrams(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    // The count covers everything recorded since the last clearReceived.
    return arrived_.wait_for(lock, within, [&] { return received_.size() >= count; });
}

// Blocks until the io_ thread has closed the socket; called from a handler on that thread, it
// would wait forever.
void X32Responder::close() {
    // The socket belongs to the responder's thread; closing it there avoids racing its handlers.
    std::promise<void> done;
    asio::post(io_, [&] {
        std::error_code ignored;
        socket_.close(ignored);
        done.set_value();
    });
    done.get_future().wait();
}

// On a connected UDP socket the kernel reports ICMP port-unreachable as ECONNREFUSED, either on
// this send or on a later receive.
bool X32Responder::isPortClosed(std::uint16_t port) {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    probe.connect(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    const std::uint8_t byte = 0;
    std::error_code error;
    probe.send(asio::buffer(&byte, 1), 0, error);
    if (error) return error == asio::error::connection_refused;
    // On loopback the ICMP answer is there at once; a bound socket just stays quiet.
    pollfd descriptor{probe.native_handle(), POLLIN, 0};
    ::poll(&descriptor, 1, 200);
    std::uint8_t sink = 0;
    const auto got = ::recv(probe.native_handle(), &sink, 1, MSG_DONTWAIT);
    // Only a refusal counts as closed; silence for 200 ms means something is bound there.
    return got < 0 && errno == ECONNREFUSED;
}

// The probe socket closes on return, so the port is free again, but another socket may take it
// before the caller does.
std::uint16_t X32Responder::unusedPort() {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

} // namespace vorne::fakes
