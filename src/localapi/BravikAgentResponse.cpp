/*
 * Builds the local API's replies and decides who may call it. Routes produce a status and JSON, or
 * ready-made compact text. encodeAgentResponse turns that into the complete HTTP/1.1 message, with
 * fixed cross-origin and no-cache headers and a closing connection. isAllowedAgentCaller checks
 * the request's Host and Origin.
 */
#include "localapi/BravikAgentResponse.hpp"

#include "localapi/RequestText.hpp"
#include "support/Text.hpp"

namespace vorne {

BravikAgentResponse agentFailure(int status, std::string error) {
    return {status, Json{{"ok", false}, {"error", std::move(error)}}};
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string encodeAgentResponse(const BravikAgentResponse& response) {
    std::string encoded;
    // A kept compact text takes the place of payload, which is then not dumped at all.
    if (!response.encodedPayload) {
        try {
            encoded = response.payload.dump();
        } catch (const Json::exception&) {
            // A text that is not UTF-8 (an error description, say) cannot be written as JSON.
            encoded = R"({"ok":false,"error":"response_encoding_failed"})";
        }
    }
    const std::string& body = response.encodedPayload ? *response.encodedPayload : encoded;
    const bool noContent = response.status == 204;

    std::string message;
    // Reserved once for the header lines plus the body, so the appends that follow rarely
    // reallocate.
    message.reserve(320 + body.size());
    message += "HTTP/1.1 ";
    message += std::to_string(response.status);
    message += ' ';
    message += reasonPhrase(response.status);
    message += "\r\nContent-Type: application/json; charset=utf-8\r\n";
    // A 204 carries neither Content-Length nor a body, even when payload holds an object.
    if (!noContent) {
        message += "Content-Length: ";
        message += std::to_string(body.size());
        message += "\r\n";
    }
    message += "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: ";
    message += kBravikAgentAllowedOrigin;
    message += "\r\nAccess-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n"
               "Access-Control-Allow-Headers: Content-Type\r\n"
               "Vary: Origin\r\n"
               "Connection: close\r\n\r\n";
    if (!noContent) message += body;
    return message;
}

namespace {

// A port, when given, must be the one the request came in on: "localhost:1" is another server.
bool namesLoopback(std::string_view host, std::optional<std::uint16_t> localPort) {
    // Without a colon the whole host is the name. With one, "localhost:8788" passes on a
    // connection whose localPort is 8788, "localhost:+8788" fails the digits-only test, and any
    // port fails when localPort was never set.
    const auto colon = host.find(':');
    const auto name = lowercased(host.substr(0, colon));
    if (name != "localhost" && name != "127.0.0.1") return false;
    if (colon == std::string_view::npos) return true;
    const auto port = parseDecimalInteger(host.substr(colon + 1));
    const bool digitsOnly = host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
    return digitsOnly && port && localPort && *port == *localPort;
}

} // namespace

// An absent Host or Origin is not refused; only a present one that fails its test is.
bool isAllowedAgentCaller(const BravikAgentRequest& request) {
    if (request.host && !namesLoopback(*request.host, request.localPort)) return false;
    if (request.origin && *request.origin != kBravikAgentAllowedOrigin) return false;
    return true;
}

} // namespace vorne
