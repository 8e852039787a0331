#pragma once

#include "support/Json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

// The product's port of the local API.
inline constexpr std::uint16_t kBravikCloudAgentPort = 8788;

// Limits of the local API's framing.
inline constexpr std::size_t kBravikAgentMaxConnections = 32;
inline constexpr std::chrono::milliseconds kBravikAgentConnectionDeadline{45'000};
// The threads that carry the local API's sockets. One: a loop run by one thread keeps what its
// handlers hand on in that thread's own queue, where a second thread would have to be woken for each.
inline constexpr int kBravikAgentIoThreads = 1;
// How often a connection whose reply is out looks whether the client has acknowledged all of it.
inline constexpr std::chrono::milliseconds kBravikAgentReplyCheckInterval{5};
inline constexpr std::size_t kBravikAgentReadSize = 65'536;
inline constexpr std::int64_t kBravikAgentMaxBodyLength = 65'536;
// The receive buffer is read again only while it holds fewer bytes than this, or than a complete head
// and the body it declares.
inline constexpr std::size_t kBravikAgentBufferLimit = 65'536;

struct BravikAgentParse;

// One request of the local API, read from the bytes gathered on its connection.
struct BravikAgentRequest {
    std::string method;       // upper-cased
    std::string path;         // the target up to its first "?", not decoded
    std::optional<Json> json; // the body when it is a JSON object

    // The two headers the loopback check looks at; the other headers are not kept.
    std::optional<std::string> host;
    std::optional<std::string> origin;
    // The port the connection came in on, which a Host with a port must name; set by the transport.
    std::optional<std::uint16_t> localPort;

    // A request, or none while the bytes do not hold a complete valid request; incomplete and
    // malformed input look the same, so the caller decides from the connection what none means.
    static std::optional<BravikAgentRequest> parse(std::string_view bytes);

    // The same reading, telling the caller also what the bytes still lack or why they are refused.
    static BravikAgentParse read(std::string_view bytes);
};

// What the bytes gathered on a connection hold so far.
struct BravikAgentParse {
    std::optional<BravikAgentRequest> request;
    // No bytes that may follow can make a valid request of these: the head is complete and does not
    // read as one or declares a length outside 0 to 65,536, or a line feed in it has no carriage return.
    bool refused = false;
    // The head and its declared body, in bytes, once a head with a readable length is complete.
    std::optional<std::size_t> messageSize;
};

} // namespace vorne
