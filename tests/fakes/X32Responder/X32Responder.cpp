#include "fakes/X32Responder/X32Responder.hpp"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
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

std::optional<std::string> paddedString(const std::vector<std::uint8_t>& bytes, std::size_t& at) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()));
    const auto nul = std::find(begin, bytes.end(), std::uint8_t{0});
    if (nul == bytes.end()) return std::nullopt;
    std::string text(begin, nul);
    at = (static_cast<std::size_t>(nul - bytes.begin()) + 4) / 4 * 4;
    return text;
}

} // namespace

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
    if ((*tag)[1] == 'f') out.argument = std::bit_cast<float>(bits);
    else if ((*tag)[1] == 'i') out.argument = static_cast<std::int32_t>(bits);
    else return std::nullopt;
    return out;
}

X32Responder::X32Responder(std::uint16_t port)
    : socket_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)) {
    port_ = socket_.local_endpoint().port();
    receive();
    thread_ = std::thread([this] { io_.run(); });
}

X32Responder::~X32Responder() {
    io_.stop();
    thread_.join();
}

void X32Responder::receive() {
    socket_.async_receive_from(asio::buffer(inbound_), sender_, [this](std::error_code error, std::size_t size) {
        if (error == asio::error::operation_aborted || !socket_.is_open()) return;
        if (!error) handle(std::vector<std::uint8_t>(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(size)), sender_);
        receive();
    });
}

void X32Responder::handle(std::vector<std::uint8_t> bytes, udp::endpoint sender) {
    std::vector<std::vector<std::uint8_t>> answers;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        received_.push_back({bytes, sender.port()});
        if (const auto message = decodeX32Message(bytes)) {
            if (message->argument) {
                if (const auto* f = std::get_if<float>(&*message->argument)) table_[message->address] = *f;
                else table_[message->address] = std::get<std::int32_t>(*message->argument);
            } else if (message->address != "/xremote") {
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
    arrived_.notify_all();
    if (answers.empty()) return;
    auto replies = std::make_shared<std::vector<std::vector<std::uint8_t>>>(std::move(answers));
    auto sendAll = [this, replies, sender] {
        for (const auto& reply : *replies) {
            std::error_code ignored;
            socket_.send_to(asio::buffer(reply), sender, 0, ignored);
        }
    };
    if (delay.count() == 0) {
        sendAll();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([this, timer, sendAll](std::error_code error) {
        if (error || !socket_.is_open()) return;
        sendAll();
    });
}

std::optional<std::vector<std::uint8_t>> X32Responder::answerFor(const std::string& path) const {
    if (const auto raw = rawReplies_.find(path); raw != rawReplies_.end()) return raw->second;
    const auto alias = replyPaths_.find(path);
    const std::string& replyPath = alias != replyPaths_.end() ? alias->second : path;
    const auto value = table_.find(replyPath);
    if (value == table_.end()) return std::nullopt;
    std::vector<std::uint8_t> out;
    appendPadded(out, replyPath);
    if (const auto* f = std::get_if<float>(&value->second)) {
        appendPadded(out, ",f");
        appendBigEndian(out, std::bit_cast<std::uint32_t>(*f));
    } else {
        appendPadded(out, ",i");
        appendBigEndian(out, static_cast<std::uint32_t>(std::get<std::int32_t>(value->second)));
    }
    return out;
}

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

std::vector<X32Datagram> X32Responder::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void X32Responder::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
    received_.shrink_to_fit();
}

bool X32Responder::waitForDatagrams(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, within, [&] { return received_.size() >= count; });
}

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
    return got < 0 && errno == ECONNREFUSED;
}

std::uint16_t X32Responder::unusedPort() {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

} // namespace vorne::fakes
