/*
 * Opens plain IPv4 TCP client connections to 127.0.0.1. One function only connects and hands over
 * the descriptor. The other connects and pushes junk lines until a byte limit is reached, the
 * caller's stop check says stop, or the peer stalls.
 */
#include "fakes/Loopback/Loopback.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorne::testing {

int connectToLoopback(std::uint16_t port, int receiveBufferBytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Set before connect, since the window the connection advertises is settled in the handshake.
    if (receiveBufferBytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "connect");
    }
    return fd;
}

std::optional<std::size_t> floodWithGarbage(std::uint16_t port, std::size_t limit,
                                            const std::function<bool()>& keepGoing) {
    int fd = -1;
    try {
        fd = connectToLoopback(port);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // A send time-out, so the flood ends whatever the peer does with it.
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::string junk;
    for (int i = 0; i < 256; ++i) junk += "\x01{garbage \xff\xfe not json at all]]\n";
    std::size_t bytes = 0;
    while (bytes < limit && keepGoing()) {
        const auto sent = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        // A send blocked past the 200 ms time-out returns -1, and so does a reset peer. Sends go
        // out in whole batches, so the total can pass limit by less than one batch.
        if (sent <= 0) break;
        bytes += static_cast<std::size_t>(sent);
    }
    ::close(fd);
    return bytes;
}

} // namespace vorne::testing
