#pragma once

#include "localapi/BravikAgentRequest.hpp"
#include "support/Json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vorne {

// The one web application allowed to call the local API from a browser.
inline constexpr std::string_view kBravikAgentAllowedOrigin = "https://ormi.velmor.fi";

// What a route answers: the status and the JSON object that becomes the body. A route that has the
// body's compact text already (a kept package) gives that instead, and it is sent as it is.
struct BravikAgentResponse {
    int status = 200;
    Json payload = Json::object();
    std::shared_ptr<const std::string> encodedPayload = nullptr;
};

// {"ok": false, "error": code}
BravikAgentResponse agentFailure(int status, std::string error);

std::string_view reasonPhrase(int status);

// The whole reply as sent: head, and the compact JSON body except for 204.
std::string encodeAgentResponse(const BravikAgentResponse& response);

// A browser page of another site, or one that reached us through a rebound DNS name, must not drive
// the console: a present Host must name the loopback (and, with a port, the port the request came in
// on) and a present Origin must be the allowed one.
bool isAllowedAgentCaller(const BravikAgentRequest& request);

} // namespace vorne
