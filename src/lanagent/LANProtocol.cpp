/*
 * Turns one received line into the LANMessage variant and gives every peer-link record its JSON
 * reading and writing. decode parses the line, requires an object with a text "type", and hands
 * the whole object to the matching record's JsonCoding through JsonReader. Malformed JSON and a
 * missing or non-text type become invalidMessage, and a type outside the four inbound ones becomes
 * unsupportedMessage. Each encoder writes its keys in a fixed order into OrderedJson, writes the
 * static constants of its record, and writes optional fields only when they hold a value.
 */
#include "lanagent/LANProtocol.hpp"

namespace vorne {

namespace {

// Maps each code to the Finnish text that becomes the exception's what(); a value outside the enum
// falls through the switch to the final return.
const char* describe(LANProtocolError::Code code) {
    switch (code) {
    case LANProtocolError::Code::invalidMessage: return "Lähiverkon viesti ei ole kelvollista JSONia.";
    case LANProtocolError::Code::unsupportedMessage: return "Lähiverkon viestityyppiä ei tueta.";
    }
    return "";
}

} // namespace

// The code is kept beside the text so callers can branch on it without reading the message.
LANProtocolError::LANProtocolError(Code code) : std::runtime_error(describe(code)), code_(code) {}

LANMessage LANMessageDecoder::decode(std::string_view line) {
    Json document;
    try {
        document = parseJson(line);
    } catch (const DecodingError&) {
        // Only parse failures are translated here; a DecodingError raised later by reader.as for a
        // record that does not read passes through to the caller unchanged.
        throw LANProtocolError(LANProtocolError::Code::invalidMessage);
    }
    if (!document.is_object()) throw LANProtocolError(LANProtocolError::Code::invalidMessage);
    const auto typeValue = document.find("type");
    if (typeValue == document.end() || !typeValue->is_string()) {
        throw LANProtocolError(LANProtocolError::Code::invalidMessage);
    }
    // A reference into document, valid because document lives until the function returns.
    const auto& type = typeValue->get_ref<const std::string&>();
    const JsonReader reader{document};
    // Matching is exact and case-sensitive, so "Agent.Hello" or a type with trailing spaces ends
    // in unsupportedMessage, not in a record.
    if (type == "agent.hello") return reader.as<LANAgentHello>();
    if (type == "agent.subscribe") return reader.as<LANAgentSubscription>();
    if (type == "show.state") return reader.as<ShowStateEnvelope>();
    if (type == "show.applied") return reader.as<TolvAppliedAcknowledgement>();
    throw LANProtocolError(LANProtocolError::Code::unsupportedMessage);
}

// The type is kept as received, not checked here; the subscription handler, for one, drops a
// record whose type is not "agent.subscribe".
LANAgentHello JsonCoding<LANAgentHello>::decode(const JsonReader& r) {
    return {r.get<std::string>("type"), r.get<std::string>("pairing_token")};
}
OrderedJson JsonCoding<LANAgentHello>::encode(const LANAgentHello& v) {
    OrderedJson out;
    out["type"] = v.type;
    out["pairing_token"] = v.pairingToken;
    return out;
}

LANAgentSubscription JsonCoding<LANAgentSubscription>::decode(const JsonReader& r) {
    return {r.get<std::string>("type"), r.get<std::string>("adapter"), r.get<std::int64_t>("protocol_version")};
}
OrderedJson JsonCoding<LANAgentSubscription>::encode(const LANAgentSubscription& v) {
    OrderedJson out;
    out["type"] = v.type;
    out["adapter"] = v.adapter;
    out["protocol_version"] = v.protocolVersion;
    return out;
}

template <AgentAdapter Adapter>
AgentReady<Adapter> JsonCoding<AgentReady<Adapter>>::decode(const JsonReader& r) {
    // Only show_id is read; type, adapter and protocol_version in the object are ignored on decode
    // and always written from the constants on encode.
    return {r.get<std::int64_t>("show_id")};
}
template <AgentAdapter Adapter>
OrderedJson JsonCoding<AgentReady<Adapter>>::encode(const AgentReady<Adapter>& v) {
    OrderedJson out;
    out["type"] = AgentReady<Adapter>::type;
    out["adapter"] = AgentReady<Adapter>::adapter;
    out["protocol_version"] = AgentReady<Adapter>::protocolVersion;
    out["show_id"] = v.showID;
    return out;
}

// Explicit instantiation for both adapters, so code in other files can use this coding although
// the template's member definitions live only in this file.
template struct JsonCoding<TolvAgentReady>;
template struct JsonCoding<VaskAgentReady>;

ShowStateAcknowledgement JsonCoding<ShowStateAcknowledgement>::decode(const JsonReader& r) {
    return {r.get<std::string>("command_id"), r.get<bool>("accepted"), r.get<std::int64_t>("server_revision")};
}
OrderedJson JsonCoding<ShowStateAcknowledgement>::encode(const ShowStateAcknowledgement& v) {
    OrderedJson out;
    out["type"] = ShowStateAcknowledgement::type;
    out["accepted"] = v.accepted;
    out["command_id"] = v.commandID;
    out["server_revision"] = v.serverRevision;
    return out;
}

TolvAppliedAcknowledgement JsonCoding<TolvAppliedAcknowledgement>::decode(const JsonReader& r) {
    TolvAppliedAcknowledgement v;
    v.type = r.get<std::string>("type");
    v.commandID = r.get<std::string>("command_id");
    v.deviceID = r.get<std::string>("device_id");
    v.accepted = r.get<bool>("accepted");
    // detail may be missing; encode writes it only when set, so a record without it reads back
    // equal.
    v.detail = r.getIfPresent<std::string>("detail");
    return v;
}
OrderedJson JsonCoding<TolvAppliedAcknowledgement>::encode(const TolvAppliedAcknowledgement& v) {
    OrderedJson out;
    out["type"] = v.type;
    out["accepted"] = v.accepted;
    if (v.detail) out["detail"] = *v.detail;
    out["command_id"] = v.commandID;
    out["device_id"] = v.deviceID;
    return out;
}

VaskLocalTransportState JsonCoding<VaskLocalTransportState>::decode(const JsonReader& r) {
    // started_at is optional for a transport that has no start time; position_ms must be present.
    return {r.get<std::string>("state"), r.get<std::int64_t>("position_ms"), r.getIfPresent<Time>("started_at")};
}
OrderedJson JsonCoding<VaskLocalTransportState>::encode(const VaskLocalTransportState& v) {
    OrderedJson out;
    out["state"] = v.state;
    out["position_ms"] = v.positionMs;
    if (v.startedAt) out["started_at"] = toJson(*v.startedAt);
    return out;
}

VaskLocalTransportEvent JsonCoding<VaskLocalTransportEvent>::decode(const JsonReader& r) {
    VaskLocalTransportEvent v;
    v.eventID = r.get<std::string>("event_id");
    v.masterDeviceID = r.get<std::string>("master_device_id");
    v.setlistID = r.getIfPresent<std::string>("setlist_id");
    v.songID = r.getIfPresent<std::string>("song_id");
    // The nested object is read through JsonCoding<VaskLocalTransportState>, so its own optional
    // started_at rules apply inside it.
    v.transport = r.get<VaskLocalTransportState>("transport");
    v.changedAt = r.get<Time>("changed_at");
    return v;
}
OrderedJson JsonCoding<VaskLocalTransportEvent>::encode(const VaskLocalTransportEvent& v) {
    OrderedJson out;
    // type and schema_version come from the record's constants; decode never reads or checks them.
    out["type"] = VaskLocalTransportEvent::type;
    out["transport"] = toJson(v.transport);
    out["schema_version"] = VaskLocalTransportEvent::schemaVersion;
    out["event_id"] = v.eventID;
    out["master_device_id"] = v.masterDeviceID;
    if (v.setlistID) out["setlist_id"] = *v.setlistID;
    if (v.songID) out["song_id"] = *v.songID;
    out["changed_at"] = toJson(v.changedAt);
    return out;
}

VaskLocalCueEvent JsonCoding<VaskLocalCueEvent>::decode(const JsonReader& r) {
    VaskLocalCueEvent v;
    v.eventID = r.get<std::string>("event_id");
    v.showID = r.get<std::int64_t>("show_id");
    v.setlistID = r.get<std::string>("setlist_id");
    v.songID = r.get<std::string>("song_id");
    v.cueID = r.get<std::string>("cue_id");
    v.sourceCueID = r.get<std::string>("source_cue_id");
    v.atMilliseconds = r.get<std::int64_t>("at_ms");
    v.occurredAt = r.get<Time>("occurred_at");
    return v;
}
OrderedJson JsonCoding<VaskLocalCueEvent>::encode(const VaskLocalCueEvent& v) {
    OrderedJson out;
    out["type"] = VaskLocalCueEvent::type;
    // schema_version is written right after type, before the event fields, so it leads every cue
    // line the same way.
    out["schema_version"] = VaskLocalCueEvent::schemaVersion;
    out["event_id"] = v.eventID;
    out["show_id"] = v.showID;
    out["setlist_id"] = v.setlistID;
    out["song_id"] = v.songID;
    out["cue_id"] = v.cueID;
    out["source_cue_id"] = v.sourceCueID;
    out["at_ms"] = v.atMilliseconds;
    out["occurred_at"] = toJson(v.occurredAt);
    return out;
}

} // namespace vorne
