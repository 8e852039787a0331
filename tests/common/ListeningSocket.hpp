/*
 * Finds this process's listening socket on a port by walking /proc/self/fd. Each descriptor is
 * asked with getsockopt whether it accepts connections and with getsockname for its bound port.
 */
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace vorne::testing {

// This process's listening socket on `port`, found among its open descriptors; -1 when there is none.
inline int listeningDescriptor(std::uint16_t port) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        // Skips standard input, output and error, and also "." and "..", which atoi turns into 0.
        if (fd <= 2) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        // Descriptors that are not sockets, such as the one the directory stream holds, make
        // getsockopt fail and are skipped.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        const auto bound = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
        // The port field is read for IPv4 or IPv6 alike; when several sockets match, the last one
        // found is returned.
        if (ntohs(bound) == port) found = fd;
    }
    ::closedir(folder);
    return found;
}

} // namespace vorne::testing
