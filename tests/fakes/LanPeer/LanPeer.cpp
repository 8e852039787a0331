/*
 * Drives one TCP connection to the agent, with every read bounded by a deadline. fill is the only
 * reader of the socket. It appends to pending_, notes in chunks_ where each received chunk ends
 * and when it arrived, and sets closed_ on end of stream or error. readLine cuts lines out of
 * pending_, and takeChunksUpTo keeps the chunk offsets in line with what remains. stampArrivals
 * must come before the reads whose kernel times are wanted.
 */
#include "fakes/LanPeer/LanPeer.hpp"
#include "fakes/Loopback/Loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vorne::testing {

// connectToLoopback either returns a connected descriptor or throws std::system_error, so a
// constructed peer is always connected.
LanPeer::LanPeer(std::uint16_t port, int receiveBufferBytes) : fd_(connectToLoopback(port, receiveBufferBytes)) {}

LanPeer::~LanPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool LanPeer::sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process; a partial send leaves the rest for the next round.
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

std::optional<int> LanPeer::agentSocket() const {
    sockaddr_in6 here{}, there{};
    socklen_t size = sizeof here;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&here), &size) != 0) return std::nullopt;
    size = sizeof there;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&there), &size) != 0) return std::nullopt;
    // Looks for the descriptor whose local port is this peer's remote port and whose remote port
    // is this peer's local port: the other end of this connection. Descriptors that are not
    // connected sockets fail getsockname or getpeername and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in6 local{}, remote{};
        socklen_t localSize = sizeof local, remoteSize = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) continue;
        // Both families keep the port at the same place.
        if (local.sin6_port == there.sin6_port && remote.sin6_port == here.sin6_port) return fd;
    }
    return std::nullopt;
}

bool LanPeer::limitAgentSendBuffer(int bytes) {
    const auto fd = agentSocket();
    // Without the agent's end in this process, no limit is set and the result is false.
    return fd && ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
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
    // The first line after subscribing must be the ready message; text that is not JSON parses
    // without exceptions into a non-object and counts as failure.
    const auto line = readLine();
    if (!line) return false;
    const auto ready = nlohmann::json::parse(*line, nullptr, false);
    return ready.is_object() && ready.value("type", "") == "agent.ready";
}

bool LanPeer::fill(Clock::time_point deadline) {
    if (closed_) return false;
    // Clamped to 0 below, so a passed deadline still polls once without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready <= 0) return false;
    char chunk[65536];
    iovec vector{chunk, sizeof chunk};
    // Room for one timestamp control message, which the kernel adds only after stampArrivals.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const auto count = ::recvmsg(fd_, &header, 0);
    if (count <= 0) {
        // An interrupted read reports true so that callers loop and check again; 0 bytes is the
        // agent's end of stream.
        if (count < 0 && errno == EINTR) return true;
        closed_ = true;
        return false;
    }
    received_ += static_cast<std::size_t>(count);
    pending_.append(chunk, static_cast<std::size_t>(count));
    // A chunk's end is its offset in pending_ after appending: 10 bytes onto 5 pending give an end
    // of 15.
    chunks_.push_back({pending_.size(), arrivalOf(header)});
    return true;
}

void LanPeer::stampArrivals() {
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        throw std::runtime_error("the kernel does not stamp arrivals");
    }
    stamped_ = true;
}

LanPeer::Clock::time_point LanPeer::arrivalOf(msghdr& header) const {
    const auto readAt = Clock::now();
    if (!stamped_) return readAt;
    for (auto* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
        // The stamp is on the wall clock; how long ago it was carries over to the steady one.
        const auto stampedAt =
            std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds{stamp.tv_sec} + std::chrono::nanoseconds{stamp.tv_nsec})};
        const auto ago = std::chrono::system_clock::now() - stampedAt;
        // A stamp 4 ms older than the wall clock now gives readAt minus 4 ms.
        return readAt - std::chrono::duration_cast<Clock::duration>(ago);
    }
    return readAt;
}

std::optional<std::string> LanPeer::readLine(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            auto line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            // The count includes the line feed, which was erased too.
            takeChunksUpTo(newline + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

void LanPeer::takeChunksUpTo(std::size_t taken) {
    // The line ends in the first chunk that reaches past it.
    const auto last = std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& c) { return c.end >= taken; });
    if (last != chunks_.end()) lastLineArrivedAt_ = last->arrivedAt;
    // With chunks ending at 10 and 25 and a take of 12 bytes, the chunk ending at 25 completed the
    // line, the one ending at 10 is erased, and the kept one now ends at 13.
    chunks_.erase(chunks_.begin(),
                  std::find_if(chunks_.begin(), chunks_.end(), [&](const Chunk& c) { return c.end > taken; }));
    for (auto& chunk : chunks_) chunk.end -= taken;
}

nlohmann::json LanPeer::readMessage(std::chrono::milliseconds wait) {
    const auto line = readLine(wait);
    if (!line) {
        ADD_FAILURE() << "no message from the agent";
        return nullptr;
    }
    // Throws when the line is not valid JSON; ADD_FAILURE is non-fatal, so a missing line gives
    // null and the test goes on.
    return nlohmann::json::parse(*line);
}

bool LanPeer::waitClosed(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!closed_) {
        // Data that still arrives is thrown away each round; only a time-out with the connection
        // still open gives false.
        if (!fill(deadline) && !closed_) return false;
        pending_.clear();
        chunks_.clear();
    }
    return true;
}

bool LanPeer::staysSilent(std::chrono::milliseconds wait) {
    // Data already buffered, or a connection already closed, fails at once.
    if (!pending_.empty() || closed_) return false;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        if (fill(deadline) || closed_) return false;
    }
    return true;
}

void LanPeer::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

} // namespace vorne::testing
