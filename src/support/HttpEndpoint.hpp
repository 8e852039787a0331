#pragma once

#include "support/HttpClient.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorne {

// One server a client speaks to: its base URL, the session that carries the requests and the limits
// every request to it gets.
class HttpEndpoint {
public:
    HttpEndpoint(std::string baseURL, HttpClient session, std::chrono::milliseconds idleTimeout,
                 std::chrono::milliseconds deadline, std::size_t largestBody);

    const std::string& baseURL() const noexcept { return baseURL_; }

    // A request of `method` for the base URL's text followed by `route`, with the endpoint's limits.
    HttpRequest request(std::string method, std::string_view route) const;

    asio::awaitable<HttpResponse> perform(HttpRequest request) const;

private:
    std::string baseURL_;
    HttpClient session_;
    std::chrono::milliseconds idleTimeout_;
    std::chrono::milliseconds deadline_;
    std::size_t largestBody_;
};

} // namespace vorne
