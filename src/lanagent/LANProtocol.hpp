#pragma once

#include "model/ShowAuthority.hpp"
#include "support/Json.hpp"
#include "support/Time.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vorne {

// Messages of the LAN peer link: one compact JSON object per line, keys in each record's own order.
// A record's static constants (its type, adapter or version) are always written and never read.

struct LANAgentHello {
    std::string type;
    std::string pairingToken;

    friend bool operator==(const LANAgentHello&, const LANAgentHello&) = default;
};

struct LANAgentSubscription {
    std::string type;
    std::string adapter;
    std::int64_t protocolVersion = 0;

    friend bool operator==(const LANAgentSubscription&, const LANAgentSubscription&) = default;
};

enum class AgentAdapter { tolv, vask };

// The agent's answer to a subscription, named for the adapter that subscribed.
template <AgentAdapter Adapter>
struct AgentReady {
    static constexpr std::string_view type = "agent.ready";
    static constexpr std::string_view adapter = Adapter == AgentAdapter::tolv ? "tolv" : "vask";
    static constexpr std::int64_t protocolVersion = 1;
    std::int64_t showID = 0;

    friend bool operator==(const AgentReady&, const AgentReady&) = default;
};

using TolvAgentReady = AgentReady<AgentAdapter::tolv>;
using VaskAgentReady = AgentReady<AgentAdapter::vask>;

struct ShowStateAcknowledgement {
    static constexpr std::string_view type = "show.ack";
    std::string commandID;
    bool accepted = false;
    std::int64_t serverRevision = 0;

    friend bool operator==(const ShowStateAcknowledgement&, const ShowStateAcknowledgement&) = default;
};

struct TolvAppliedAcknowledgement {
    std::string type;
    std::string commandID;
    std::string deviceID;
    bool accepted = false;
    std::optional<std::string> detail;

    friend bool operator==(const TolvAppliedAcknowledgement&, const TolvAppliedAcknowledgement&) = default;
};

struct VaskLocalTransportState {
    std::string state;
    std::int64_t positionMs = 0;
    std::optional<Time> startedAt;

    friend bool operator==(const VaskLocalTransportState&, const VaskLocalTransportState&) = default;
};

struct VaskLocalTransportEvent {
    static constexpr std::string_view type = "vask.transport";
    static constexpr std::int64_t schemaVersion = 1;
    std::string eventID;
    std::string masterDeviceID;
    std::optional<std::string> setlistID;
    std::optional<std::string> songID;
    VaskLocalTransportState transport;
    Time changedAt;

    friend bool operator==(const VaskLocalTransportEvent&, const VaskLocalTransportEvent&) = default;
};

struct VaskLocalCueEvent {
    static constexpr std::string_view type = "vask.cue";
    static constexpr std::int64_t schemaVersion = 1;
    std::string eventID;
    std::int64_t showID = 0;
    std::string setlistID;
    std::string songID;
    std::string cueID;
    std::string sourceCueID;
    std::int64_t atMilliseconds = 0;
    Time occurredAt;

    friend bool operator==(const VaskLocalCueEvent&, const VaskLocalCueEvent&) = default;
};

// An inbound message; the alternatives stand in the order hello, subscribe, showState, tolvApplied.
using LANMessage = std::variant<LANAgentHello, LANAgentSubscription, ShowStateEnvelope, TolvAppliedAcknowledgement>;

class LANProtocolError : public std::runtime_error {
public:
    enum class Code { invalidMessage, unsupportedMessage };

    explicit LANProtocolError(Code code);

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

struct LANMessageDecoder {
    LANMessageDecoder() = delete;

    // One received line without its line feed. Throws LANProtocolError when the line is no JSON
    // object with a text "type" or names a type the agent does not take in, and DecodingError when
    // the named record does not read.
    static LANMessage decode(std::string_view line);
};

// The wire form of one outbound record: compact JSON and one line feed.
template <class T>
std::string encodeLine(const T& record) {
    auto line = writeCompact(toJson(record));
    line += '\n';
    return line;
}

template <>
struct JsonCoding<LANAgentHello> {
    static LANAgentHello decode(const JsonReader& r);
    static OrderedJson encode(const LANAgentHello& v);
};
template <>
struct JsonCoding<LANAgentSubscription> {
    static LANAgentSubscription decode(const JsonReader& r);
    static OrderedJson encode(const LANAgentSubscription& v);
};
template <AgentAdapter Adapter>
struct JsonCoding<AgentReady<Adapter>> {
    static AgentReady<Adapter> decode(const JsonReader& r);
    static OrderedJson encode(const AgentReady<Adapter>& v);
};
template <>
struct JsonCoding<ShowStateAcknowledgement> {
    static ShowStateAcknowledgement decode(const JsonReader& r);
    static OrderedJson encode(const ShowStateAcknowledgement& v);
};
template <>
struct JsonCoding<TolvAppliedAcknowledgement> {
    static TolvAppliedAcknowledgement decode(const JsonReader& r);
    static OrderedJson encode(const TolvAppliedAcknowledgement& v);
};
template <>
struct JsonCoding<VaskLocalTransportState> {
    static VaskLocalTransportState decode(const JsonReader& r);
    static OrderedJson encode(const VaskLocalTransportState& v);
};
template <>
struct JsonCoding<VaskLocalTransportEvent> {
    static VaskLocalTransportEvent decode(const JsonReader& r);
    static OrderedJson encode(const VaskLocalTransportEvent& v);
};
template <>
struct JsonCoding<VaskLocalCueEvent> {
    static VaskLocalCueEvent decode(const JsonReader& r);
    static OrderedJson encode(const VaskLocalCueEvent& v);
};

} // namespace vorne
