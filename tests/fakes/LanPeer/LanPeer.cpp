#include "fakes/LanPeer/LanPeer.hpp"
#include "fakes/Loopback/Loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vorne::testing {

LanPeer::LanPeer(std::uint16_t port, int receiveBufferBytes) : fd_(connectToLoopback(port, receiveBufferBytes)) {}

LanPeer::~LanPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool LanPeer::sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::uint16_t LanPeer::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

void LanPeer::hello(std::string_view pairingToken) {
    sendLine(nlohmann::json{{"type", "agent.hello"}, {"pairing_token", pairingToken}}.dump());
}

void LanPeer::subscribe(std::string_view adapter, std::int64_t version) {
    sendLine(nlohmann::json{{"type", "agent.subscribe"}, {"adapter", adapter}, {"protocol_version", version}}.dump());
}

bool LanPeer::join(std::string_view pairingToken, std::string_view adapter) {
    hello(pairingToken);
    subscribe(adapter);
    const auto line = readLine();
    if (!line) return false;
    const auto ready = nlohmann::json::parse(*line, nullptr, false);
    return ready.is_object() && ready.value("type", "") == "agent.ready";
}

bool LanPeer::fill(Clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready <= 0) return false;
    char chunk[65536];
    const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) {
        if (count < 0 && errno == EINTR) return true;
        closed_ = true;
        return false;
    }
    received_ += static_cast<std::size_t>(count);
    pending_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

std::optional<std::string> LanPeer::readLine(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            auto line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

nlohmann::json LanPeer::readMessage(std::chrono::milliseconds wait) {
    const auto line = readLine(wait);
    if (!line) {
        ADD_FAILURE() << "no message from the agent";
        return nullptr;
    }
    return nlohmann::json::parse(*line);
}

bool LanPeer::waitClosed(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!closed_) {
        if (!fill(deadline) && !closed_) return false;
        pending_.clear();
    }
    return true;
}

bool LanPeer::staysSilent(std::chrono::milliseconds wait) {
    if (!pending_.empty() || closed_) return false;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        if (fill(deadline) || closed_) return false;
    }
    return true;
}

void LanPeer::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

} // namespace vorne::testing
