#pragma once

#include "support/Json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

// Limits of the local API's framing.
inline constexpr std::size_t kBravikAgentMaxConnections = 32;
inline constexpr std::chrono::milliseconds kBravikAgentConnectionDeadline{45'000};
inline constexpr std::size_t kBravikAgentReadSize = 65'536;
inline constexpr std::int64_t kBravikAgentMaxBodyLength = 65'536;
// The receive buffer is read again only while it holds fewer bytes than this.
inline constexpr std::size_t kBravikAgentBufferLimit = 65'536;

// One request of the local API, read from the bytes gathered on its connection.
struct BravikAgentRequest {
    std::string method; // upper-cased
    std::string path;   // the target up to its first "?", not decoded
    std::optional<Json> json; // the body when it is a JSON object

    // The two headers the loopback check looks at; the other headers are not kept.
    std::optional<std::string> host;
    std::optional<std::string> origin;

    // A request, or none while the bytes do not hold a complete valid request; incomplete and
    // malformed input look the same, so the caller decides from the connection what none means.
    static std::optional<BravikAgentRequest> parse(std::string_view bytes);
};

} // namespace vorne
