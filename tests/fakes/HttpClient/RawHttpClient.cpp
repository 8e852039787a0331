/*
 * Gives tests a byte-level HTTP/1.1 client over loopback TCP. RawHttpClient sends exactly the
 * given bytes and collects whatever comes back before a deadline. parseHttpReply splits a reply
 * into status, headers and body, and exchangeRaw and sendRequest chain these for one request per
 * connection. The client owns its socket descriptor and closes it on destruction or close(); a
 * moved-from client holds -1.
 */
#include "fakes/HttpClient/RawHttpClient.hpp"
#include "fakes/Loopback/Loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vorne::fakes {

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<HttpReply> parseHttpReply(std::string_view raw) {
    // Only the first blank line separates head from body; everything after it, even a second
    // reply, becomes body.
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    const auto head = raw.substr(0, headEnd);
    HttpReply reply;
    reply.body = std::string{raw.substr(headEnd + 4)};

    std::size_t lineStart = 0;
    bool first = true;
    // The <= lets the last line, which has no CRLF inside head, be visited too. Afterwards
    // lineStart is head.size() + 2 and the loop ends; an empty head yields one empty status line
    // and is rejected.
    while (lineStart <= head.size()) {
        auto lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = head.size();
        const auto line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            // "HTTP/1.1 200 OK"
            if (line.substr(0, 9) != "HTTP/1.1 " || line.size() < 13 || line[12] != ' ') return std::nullopt;
            reply.status = std::stoi(std::string{line.substr(9, 3)});
            reply.reason = std::string{line.substr(13)};
            first = false;
        } else {
            // A header needs a colon followed by one space. Any further spaces stay in the value.
            const auto colon = line.find(": ");
            if (colon == std::string_view::npos) return std::nullopt;
            reply.headers.emplace_back(std::string{line.substr(0, colon)}, std::string{line.substr(colon + 2)});
        }
        lineStart = lineEnd + 2;
    }
    return reply;
}

RawHttpClient::RawHttpClient(std::uint16_t port) : fd_(testing::connectToLoopback(port)) {}

RawHttpClient::~RawHttpClient() { close(); }

RawHttpClient::RawHttpClient(RawHttpClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void RawHttpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
        // Partial sends loop on the remainder.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void RawHttpClient::sendAndFinish(std::string_view bytes) {
    // Corked, the data waits in the socket; the shutdown then sends it with the FIN flag set.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(bytes);
    finish();
}

void RawHttpClient::finish() { ::shutdown(fd_, SHUT_WR); }

void RawHttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

HttpReceived RawHttpClient::receive(std::chrono::milliseconds within) {
    // A count that can never be reached makes receiveAtLeast stop only on close, error or
    // deadline.
    return receiveAtLeast(std::numeric_limits<std::size_t>::max(), within);
}

HttpReceived RawHttpClient::receiveAtLeast(std::size_t count, std::chrono::milliseconds within) {
    HttpReceived received;
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buffer[65536];
    while (received.bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on every pass, so `within` bounds the whole read, not
        // each poll.
        if (left.count() <= 0) return received;
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // On a time-out or a poll error, what has come so far is returned with closed still false.
        if (ready <= 0) return received;
        const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            received.closed = true;
            // A zero read is the server's end of stream. A failing read counts as closed, and as a
            // reset only when errno is ECONNRESET.
            received.reset = got < 0 && errno == ECONNRESET;
            return received;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

HttpReceived exchangeRaw(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds within) {
    RawHttpClient client{port};
    client.send(bytes);
    return client.receive(within);
}

HttpReply sendRequest(std::uint16_t port, std::string_view method, std::string_view target,
                      std::optional<std::string> body, std::vector<std::pair<std::string, std::string>> headers) {
    std::string message;
    message.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : headers) message.append(name).append(": ").append(value).append("\r\n");
    // Content-Length is added after the caller's headers, and only when a body is given, even an
    // empty one.
    if (body) message.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    message.append("\r\n");
    if (body) message.append(*body);
    const auto received = exchangeRaw(port, message);
    // Bytes that do not parse, including none at all, give a default HttpReply with status 0.
    return parseHttpReply(received.bytes).value_or(HttpReply{});
}

} // namespace vorne::fakes
