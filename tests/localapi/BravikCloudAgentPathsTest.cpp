/*
 * Checks the static path and record helpers of BravikCloudAgent with no server running.
 * showPackageID and showStateID each read a positive 64-bit ID after their own prefix. bus reads a
 * possibly negative number between "bus-" and a given suffix, and channelAddress splits a channel
 * route into bus and channel. jsonObject turns a record into a plain JSON object. Each row pairs
 * an input with the optional it should give, so a refused path shows as nullopt rather than an
 * error.
 */
#include "localapi/BravikCloudAgent.hpp"

#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"

#include <gtest/gtest.h>

namespace vorne {
namespace {

using Agent = BravikCloudAgent;

TEST(BravikCloudAgentPaths, ShowIDs) {
    // IDs must be above zero and fit in int64. Leading zeros and one plus sign are accepted. Zero,
    // a minus sign, anything after the digits (even a lone slash), an upper-case prefix and a
    // 20-digit number past INT64_MAX all give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"/v1/show-packages/42", 42},
        {"/v1/show-packages/0042", 42},
        {"/v1/show-packages/+7", 7},
        {"/v1/show-packages/9223372036854775807", INT64_MAX},
        {"/v1/show-packages/0", std::nullopt},
        {"/v1/show-packages/-3", std::nullopt},
        {"/v1/show-packages/abc", std::nullopt},
        {"/v1/show-packages/", std::nullopt},
        {"/v1/show-packages/4/x", std::nullopt},
        {"/v1/show-packages/4/", std::nullopt},
        {"/v1/show-packages/99999999999999999999", std::nullopt},
        {"/V1/show-packages/4", std::nullopt},
        {"/v1/show-packages", std::nullopt},
    };
    // Streaming the path into the message names the failing row, which the loop alone would not
    // show.
    for (const auto& [path, id] : cases) EXPECT_EQ(Agent::showPackageID(path), id) << path;
    EXPECT_EQ(Agent::showStateID("/v1/show-state/0012"), 12);
    // The two prefixes are exclusive: each reader refuses the other's route.
    EXPECT_EQ(Agent::showStateID("/v1/show-packages/12"), std::nullopt);
    EXPECT_EQ(Agent::showPackageID("/v1/show-state/12"), std::nullopt);
}

TEST(BravikCloudAgentPaths, BusAndChannel) {
    // Unlike show IDs, bus numbers may be zero or negative here; the routes answer invalid_bus for
    // such values. The suffix must follow the digits exactly, so a trailing slash or a stray
    // letter fails.
    EXPECT_EQ(Agent::bus("/v1/groups/bus-3/channels", "/channels"), 3);
    EXPECT_EQ(Agent::bus("/v1/groups/bus-0/channels", "/channels"), 0);
    EXPECT_EQ(Agent::bus("/v1/groups/bus--4/channels", "/channels"), -4);
    EXPECT_EQ(Agent::bus("/v1/groups/bus-017/channels", "/channels"), 17);
    EXPECT_EQ(Agent::bus("/v1/groups/bus-/channels", "/channels"), std::nullopt);
    EXPECT_EQ(Agent::bus("/v1/groups/bus-3/channels/", "/channels"), std::nullopt);
    EXPECT_EQ(Agent::bus("/v1/groups/bus-3x/channels", "/channels"), std::nullopt);
    EXPECT_EQ(Agent::bus("/v1/groups/Bus-3/channels", "/channels"), std::nullopt);
    // A path that ends right after "bus-" gives nullopt even when the suffix is "-", so no empty
    // or overlapping number is read.
    EXPECT_EQ(Agent::bus("/v1/groups/bus-", "-"), std::nullopt);

    using Address = Agent::ChannelAddress;
    // Channel paths are split into segments, so doubled, trailing or missing slashes are
    // tolerated. The segment words, the version and the segment count must still match, and the
    // channel may carry a sign.
    const std::vector<std::pair<std::string, std::optional<Address>>> cases = {
        {"/v1/groups/bus-3/channels/7", Address{3, 7}},     {"//v1//groups/bus-3///channels/7/", Address{3, 7}},
        {"v1/groups/bus-16/channels/+32", Address{16, 32}}, {"/v1/groups/bus-0/channels/-1", Address{0, -1}},
        {"/v1/groups/bus-3/channels", std::nullopt},        {"/v1/groups/bus-3/channels/7/8", std::nullopt},
        {"/v1/groups/bus-/channels/7", std::nullopt},       {"/v1/groups/bus-3/channel/7", std::nullopt},
        {"/v1/groups/bus-3/channels/x", std::nullopt},      {"/v2/groups/bus-3/channels/7", std::nullopt},
    };
    for (const auto& [path, address] : cases) EXPECT_EQ(Agent::channelAddress(path), address) << path;
}

TEST(BravikCloudAgentPaths, RecordsBecomePlainJson) {
    // jsonObject must equal a compact write and read back of toJson, so routes can embed records
    // as plain Json.
    const auto state = Agent::jsonObject(LiveShowState::initial);
    EXPECT_TRUE(state.is_object());
    EXPECT_EQ(state, parseJson(writeCompact(toJson(LiveShowState::initial))));
    LiveShowState stamped;
    stamped.occurredAt = Time{std::chrono::seconds{1777777777}};
    // Times come out as UTC ISO 8601 with a Z suffix.
    EXPECT_EQ(Agent::jsonObject(stamped)["occurredAt"], "2026-05-03T03:09:37Z");
    // A value that is not a JSON object yields an empty object, not a string or an error.
    EXPECT_EQ(Agent::jsonObject(std::string{"text"}), Json::object());
}

} // namespace
} // namespace vorne
