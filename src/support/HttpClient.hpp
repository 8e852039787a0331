#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorne {

// A request's limits unless it names its own.
inline constexpr std::chrono::milliseconds kHttpIdleTimeout{60'000};
// Only a last guard: a slow link that keeps moving is let finish, however long that takes.
inline constexpr std::chrono::milliseconds kHttpRequestDeadline{30 * 60'000};
// Bytes per second below which a request counts as stalled.
inline constexpr long kHttpLowestRate = 256;
inline constexpr std::size_t kHttpLargestBody = std::size_t{64} << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given. Besides these the transfer layer sends only its standard Host, Accept
    // ("*/*" unless given here) and, with a body, Content-Length.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // The request fails when no byte has moved either way for this long, or when it has moved
    // slower than `lowestRate` bytes a second for this long (counted in whole seconds).
    std::chrono::milliseconds idleTimeout = kHttpIdleTimeout;
    // The request fails when it has not ended this long after it started, however busy it is: a
    // server that never stops sending never goes idle.
    std::chrono::milliseconds deadline = kHttpRequestDeadline;
    // The request fails, without keeping the rest, once the reply body would grow past this.
    std::size_t largestBody = kHttpLargestBody;
    long lowestRate = kHttpLowestRate;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    // The reply's Content-Type as sent, empty without one.
    std::string contentType;
};

// A request that ended without a complete HTTP response: no connection, time-out, TLS failure,
// cancellation, a reply body past the request's largest. what() is a readable Finnish text; the library's own words are
// kept in detail().
class HttpTransportError : public std::runtime_error {
public:
    HttpTransportError(int code, std::string detail);

    // libcurl's result code: 7 refused, 28 timed out, 42 cancelled, 60 untrusted certificate, 63 reply
    // body too large, ...
    int code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    int code_;
    std::string detail_;
};

struct UrlParts {
    std::string scheme;
    std::string host; // an IPv6 literal without its brackets
    std::optional<int> port;
};

// Nothing when the text is no absolute URL.
std::optional<UrlParts> parseUrl(std::string_view text);

// The process's one URL session: every request of every client runs through it, so connections
// to the same server are kept and reused. Copies share the session.
//
// One worker thread of the session drives all transfers, so a request never holds a pool thread
// while it waits for the network; each request resumes its caller on the caller's own executor.
// Cancelling the awaiting coroutine ends its request at once with code 42. When the last copy
// goes, the requests still running end the same way.
class HttpClient {
public:
    struct Options {
        // A PEM bundle trusted instead of the system's, for tests against a local server with a
        // certificate of its own. Verification stays on either way.
        std::optional<std::string> trustedCertificatesFile;
    };

    HttpClient();
    explicit HttpClient(Options options);

    // Speaks http and https only. Loopback hosts never go through a proxy.
    asio::awaitable<HttpResponse> perform(HttpRequest request) const;

    class Session;

private:
    std::shared_ptr<Session> session_;
};

} // namespace vorne
