/*
 * Builds requests to one server by appending a route to the base URL and copying the endpoint's
 * idle time-out, deadline and body bound onto them, then runs them on the shared client session;
 * headers, body and lowest rate keep HttpRequest's defaults.
 */
#include "support/HttpEndpoint.hpp"

#include <utility>

namespace vorne {

HttpEndpoint::HttpEndpoint(std::string baseURL, HttpClient session, std::chrono::milliseconds idleTimeout,
                           std::chrono::milliseconds deadline, std::size_t largestBody)
    : baseURL_(std::move(baseURL)), session_(std::move(session)), idleTimeout_(idleTimeout), deadline_(deadline),
      largestBody_(largestBody) {}

HttpRequest HttpEndpoint::request(std::string method, std::string_view route) const {
    HttpRequest request;
    request.method = std::move(method);
    request.url = baseURL_ + std::string{route};
    request.idleTimeout = idleTimeout_;
    request.deadline = deadline_;
    request.largestBody = largestBody_;
    return request;
}

asio::awaitable<HttpResponse> HttpEndpoint::perform(HttpRequest request) const {
    return session_.perform(std::move(request));
}

} // namespace vorne
