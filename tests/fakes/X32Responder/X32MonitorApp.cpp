#include "fakes/X32Responder/X32MonitorApp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vorne::fakes {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Each OSC string ends in a NUL and is padded to a multiple of 4 bytes; the do-while always adds
// at least one NUL, so "/xremote" (8 bytes) takes 12 and "," takes 4.
void appendPadded(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    do out.push_back(0);
    while (out.size() % 4 != 0);
}

} // namespace

X32MonitorApp::X32MonitorApp() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto address = loopback(0);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("monitor app socket");
    }
    // With port 0 the kernel chose the port, so it is read back for port().
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

X32MonitorApp::~X32MonitorApp() { ::close(socket_); }

void X32MonitorApp::join(std::uint16_t consolePort) {
    std::vector<std::uint8_t> xremote;
    appendPadded(xremote, "/xremote");
    appendPadded(xremote, ",");
    sendTo(consolePort, xremote);
}

void X32MonitorApp::send(std::uint16_t consolePort, const std::string& path, std::int32_t value) {
    std::vector<std::uint8_t> write;
    appendPadded(write, path);
    appendPadded(write, ",i");
    const auto bits = static_cast<std::uint32_t>(value);
    // The argument goes most significant byte first; a value of 1 is sent as 00 00 00 01, after
    // the 4 bytes of ",i".
    for (int shift = 24; shift >= 0; shift -= 8) write.push_back(static_cast<std::uint8_t>(bits >> shift));
    sendTo(consolePort, write);
}

void X32MonitorApp::sendTo(std::uint16_t consolePort, const std::vector<std::uint8_t>& datagram) {
    const auto console = loopback(consolePort);
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&console), sizeof console);
}

std::optional<X32DecodedMessage> X32MonitorApp::nextUpdate(std::chrono::milliseconds within) {
    pollfd descriptor{socket_, POLLIN, 0};
    // poll returns 1 only when the socket is readable; a time-out (0) or an error (-1) both give
    // none.
    if (::poll(&descriptor, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    // 65536 bytes hold any UDP datagram, so nothing is cut off before decoding.
    std::vector<std::uint8_t> bytes(65536);
    const auto size = ::recv(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (size <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    return decodeX32Message(bytes);
}

} // namespace vorne::fakes
