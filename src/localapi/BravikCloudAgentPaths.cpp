/*
 * Reads route parameters out of request paths: show package and state IDs as positive numbers
 * after a fixed prefix, and bus and channel numbers from group paths, each giving nullopt when the
 * path does not fit.
 */
#include "localapi/BravikCloudAgent.hpp"

#include "localapi/RequestText.hpp"

namespace vorne {

namespace {

std::optional<std::int64_t> positiveIDAfter(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    const auto rest = path.substr(prefix.size());
    // A single trailing segment only, so "/v1/show-packages/5/x" and "/v1/show-packages/" both
    // give nothing.
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    const auto id = parseDecimalInteger(rest);
    // Zero and negative IDs are refused.
    if (!id || *id < 1) return std::nullopt;
    return id;
}

} // namespace

std::optional<std::int64_t> BravikCloudAgent::showPackageID(std::string_view path) {
    return positiveIDAfter(path, "/v1/show-packages/");
}

std::optional<std::int64_t> BravikCloudAgent::showStateID(std::string_view path) {
    return positiveIDAfter(path, "/v1/show-state/");
}

std::optional<std::int64_t> BravikCloudAgent::bus(std::string_view path, std::string_view suffix) {
    constexpr std::string_view prefix = "/v1/groups/bus-";
    // The length check keeps prefix and suffix from overlapping, so the substring length below
    // cannot underflow.
    if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
        return std::nullopt;
    }
    // For "/v1/groups/bus-2/mix" with suffix "/mix" the text parsed is "2"; no lower bound is
    // applied here.
    return parseDecimalInteger(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

std::optional<BravikCloudAgent::ChannelAddress> BravikCloudAgent::channelAddress(std::string_view path) {
    const auto pieces = splitText(path, "/", false);
    if (pieces.size() != 5 || pieces[0] != "v1" || pieces[1] != "groups" || !pieces[2].starts_with("bus-") ||
        pieces[3] != "channels") {
        return std::nullopt;
    }
    const auto bus = parseDecimalInteger(pieces[2].substr(4));
    const auto channel = parseDecimalInteger(pieces[4]);
    if (!bus || !channel) return std::nullopt;
    return ChannelAddress{*bus, *channel};
}

} // namespace vorne
