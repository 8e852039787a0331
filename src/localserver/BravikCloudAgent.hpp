#pragma once

#include "localserver/BravikAgentRequest.hpp"
#include "localserver/BravikAgentResponse.hpp"
#include "localserver/BravikCloudAgentStatus.hpp"
#include "support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// The loopback HTTP API on 127.0.0.1: show packages, live show state and the X32 bridge.
class BravikCloudAgent {
public:
    struct ChannelAddress {
        std::int64_t bus = 0;
        std::int64_t channel = 0;
        friend bool operator==(const ChannelAddress&, const ChannelAddress&) = default;
    };

    // Path readers of the routes; all compare case-sensitively.
    static std::optional<std::int64_t> showPackageID(std::string_view path);
    static std::optional<std::int64_t> showStateID(std::string_view path);
    static std::optional<std::int64_t> bus(std::string_view path, std::string_view suffix);
    static std::optional<ChannelAddress> channelAddress(std::string_view path);

    // Four dotted decimal pieces of at most 255 each; "010" is ten, not octal.
    static bool isValidIPv4(std::string_view text);

    // Records as plain JSON, as their own encoders write them (times in ISO 8601).
    template <class Record>
    static std::vector<Json> jsonArray(const std::vector<Record>& records);
    template <class Record>
    static Json jsonObject(const Record& record);
};

template <class Record>
std::vector<Json> BravikCloudAgent::jsonArray(const std::vector<Record>& records) {
    const auto document = parseJson(writeCompact(toJson(records)));
    std::vector<Json> objects;
    if (!document.is_array()) return objects;
    for (const auto& element : document) {
        if (!element.is_object()) return {};
        objects.push_back(element);
    }
    return objects;
}

template <class Record>
Json BravikCloudAgent::jsonObject(const Record& record) {
    auto document = parseJson(writeCompact(toJson(record)));
    return document.is_object() ? document : Json::object();
}

} // namespace vorne
