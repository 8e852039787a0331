#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorne::testing {

struct ReceivedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Further header lines, sent as given ("Location" of a redirect, for example).
    std::vector<std::pair<std::string, std::string>> headers{};
    // Send the status line and headers, then close before the body (a bare 1xx, for example).
    bool headersOnly = false;
    // Keep the connection open and answer nothing until the peer goes away.
    bool stall = false;
    // Send the head without a length, then `body` again and again, `streamPause` apart, until the
    // peer goes away: a reply that never ends.
    bool streamForever = false;
    std::chrono::milliseconds streamPause{0};
    // Send the head with the full length, then the body `trickleChunk` bytes at a time,
    // `tricklePause` apart: a reply that keeps arriving, slowly, and then ends.
    std::size_t trickleChunk = 0;
    std::chrono::milliseconds tricklePause{0};
    // Hold the reply until this many requests have arrived in all (for at most ten seconds), so a
    // test can order a reply after requests made alongside it.
    std::size_t afterRequests = 0;
    // Then wait this long before answering: a slow server.
    std::chrono::milliseconds delay{0};
};

// A 200 reply that never ends: `chunk` bytes of JSON-looking text every `pause`.
CannedReply endlessReply(std::size_t chunk, std::chrono::milliseconds pause);

// A 200 reply of `body` that arrives `chunk` bytes every `pause`.
CannedReply trickledReply(std::string body, std::size_t chunk, std::chrono::milliseconds pause);

// A small HTTP/1.1 server on 127.0.0.1 and a port of the system's choosing, with its own thread.
// Every connection carries one request and is closed after the reply. Unknown targets get 404.
class FakeHttpServer {
public:
    struct Tls {
        std::filesystem::path certificateFile;
        std::filesystem::path privateKeyFile;
    };

    FakeHttpServer();
    // On a fixed loopback port, for whole-product runs against the product's own addresses.
    explicit FakeHttpServer(std::uint16_t port);
    explicit FakeHttpServer(Tls tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;

    // Answers requests whose target (path and query) is exactly `target`.
    void answer(std::string target, CannedReply reply);

    std::vector<ReceivedRequest> received() const;
    // Connections whose peer closed them while a stalled request waited.
    int abandoned() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A fresh private key and a self-signed certificate for localhost and 127.0.0.1, written as PEM
// files into `folder`.
FakeHttpServer::Tls makeSelfSignedCertificate(const std::filesystem::path& folder);

} // namespace vorne::testing
