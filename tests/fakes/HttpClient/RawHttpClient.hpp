#pragma once

#include "support/Json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorne::fakes {

// A reply taken apart: status line, header lines in their order, and the body.
struct HttpReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header with exactly this name.
    std::optional<std::string> header(std::string_view name) const;
    Json json() const { return parseJson(body); }
};

// Splits raw reply bytes; none when they do not form a status line, headers and an empty line.
std::optional<HttpReply> parseHttpReply(std::string_view raw);

// What came back on a connection: all bytes, and whether and how the server closed its side in time.
struct HttpReceived {
    std::string bytes;
    bool closed = false;
    bool reset = false; // the connection ended in a reset rather than the server's end of stream
};

// A blocking TCP client on 127.0.0.1 that sends exactly the bytes it is given, so tests see the
// server's framing byte for byte.
class RawHttpClient {
public:
    explicit RawHttpClient(std::uint16_t port);
    ~RawHttpClient();
    RawHttpClient(RawHttpClient&& other) noexcept;
    RawHttpClient& operator=(RawHttpClient&&) = delete;
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    void send(std::string_view bytes);
    // The bytes and the end of the stream in one segment, so that the server sees them together.
    void sendAndFinish(std::string_view bytes);
    // The end of the stream alone.
    void finish();
    void close();

    // Reads until the server closes the connection or `within` has passed.
    HttpReceived receive(std::chrono::milliseconds within = std::chrono::seconds{5});
    // The same, but stops as soon as at least `count` bytes have come.
    HttpReceived receiveAtLeast(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds{5});

private:
    int fd_ = -1;
};

// One request on a connection of its own; the reply as bytes.
HttpReceived exchangeRaw(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds within = std::chrono::seconds{5});

// A well-formed request with Content-Length when there is a body; the reply taken apart (status 0 and
// empty fields when nothing readable came back).
HttpReply sendRequest(std::uint16_t port, std::string_view method, std::string_view target,
                      std::optional<std::string> body = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {});

} // namespace vorne::fakes
