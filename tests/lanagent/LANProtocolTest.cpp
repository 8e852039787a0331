/*
 * Checks how LANMessageDecoder::decode sorts its input. Lines that are not a JSON object with a
 * string type raise LANProtocolError invalidMessage, and unknown or outbound types raise
 * unsupportedMessage. A known type with bad fields raises DecodingError. Other tests check what
 * each inbound type decodes into and that encodeLine writes compact JSON in each record's own key
 * order, ending in a newline. Outbound records are also read back through decodeJson.
 */
#include "lanagent/LANProtocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorne {
namespace {

// Dereferences the parse result unchecked, so it is given only literals meant to parse.
Time at(std::string_view text) { return *parseIso8601(text); }

// Returns the code of the LANProtocolError that decode throws. If decode returns, it records a
// non-fatal failure and returns a value-initialized Code. Any other exception leaves the helper
// and fails the test.
LANProtocolError::Code protocolErrorOf(std::string_view line) {
    try {
        LANMessageDecoder::decode(line);
    } catch (const LANProtocolError& error) {
        return error.code();
    }
    ADD_FAILURE() << "decoded without a protocol error: " << line;
    return {};
}

// Each line fails before any type check: arrays, an object with no type or a non-string type, bare
// JSON values, invalid UTF-8 inside a string, text after the object, and the empty line.
TEST(LANMessageDecoder, RefusesWhatIsNoTypedJsonObject) {
    const std::vector<std::string> lines = {
        "[]",
        "{}",
        R"({"type":7,"pairing_token":"x"})",
        R"({"type":null})",
        "not json",
        "\"agent.hello\"",
        "5",
        "{\"type\":\"agent.hello\",\"pairing_token\":\"\xff\xfe\"}",
        R"({"type":"agent.hello","pairing_token":"x"} trailing)",
        "",
    };
    for (const auto& line : lines) {
        EXPECT_EQ(protocolErrorOf(line), LANProtocolError::Code::invalidMessage) << line;
    }
}

// These are valid objects with a string type that matches none of the four inbound types exactly:
// outbound types, a changed case, a trailing blank and the empty type.
TEST(LANMessageDecoder, TakesOnlyTheFourInboundTypesSpelledExactly) {
    const std::vector<std::string> lines = {
        R"({"type":"agent.ready","adapter":"tolv","protocol_version":1,"show_id":1})",
        R"({"type":"Agent.Hello","pairing_token":"x"})",
        R"({"type":"agent.hello ","pairing_token":"x"})",
        R"({"type":"show.ack","accepted":true,"command_id":"c","server_revision":1})",
        R"({"type":"vask.cue"})",
        R"({"type":""})",
    };
    for (const auto& line : lines) {
        EXPECT_EQ(protocolErrorOf(line), LANProtocolError::Code::unsupportedMessage) << line;
    }
    EXPECT_STREQ(LANProtocolError(LANProtocolError::Code::invalidMessage).what(),
                 "Lähiverkon viesti ei ole kelvollista JSONia.");
    EXPECT_STREQ(LANProtocolError(LANProtocolError::Code::unsupportedMessage).what(),
                 "Lähiverkon viestityyppiä ei tueta.");
}

// Once the type is accepted, field problems surface as DecodingError rather than LANProtocolError.
// A hello without pairing_token gives keyNotFound. A fractional second in occurred_at, a string
// protocol_version and a numeric accepted each throw.
TEST(LANMessageDecoder, RecordFailuresComeThroughAsDecodingErrors) {
    try {
        LANMessageDecoder::decode(R"({"type":"agent.hello"})");
        FAIL() << "decoded a hello without its code";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
    }
    const std::string stateWithFraction =
        R"({"type":"show.state","revision":1,"source_device_id":"d","occurred_at":"2025-03-01T19:30:00.5Z",)"
        R"("control_authority":{"state":"connected","detail":"","song_selection":{"mode":"external","source":"",)"
        R"("source_label":""},"transport":{"mode":"external","source":"","source_label":""}},"show_state":{}})";
    EXPECT_THROW(LANMessageDecoder::decode(stateWithFraction), DecodingError);
    EXPECT_THROW(LANMessageDecoder::decode(R"({"type":"agent.subscribe","adapter":"tolv","protocol_version":"1"})"),
                 DecodingError);
    EXPECT_THROW(LANMessageDecoder::decode(R"({"type":"show.applied","accepted":1,"command_id":"c","device_id":"d"})"),
                 DecodingError);
}

// Key order does not matter and unknown keys such as "extra" are ignored.
TEST(LANMessageDecoder, DecodesEachInboundCase) {
    EXPECT_EQ(LANMessageDecoder::decode(R"({"pairing_token":"abc","type":"agent.hello","extra":[1]})"),
              LANMessage{(LANAgentHello{"agent.hello", "abc"})});
    // The decoder does not judge adapter or version; the agent does.
    EXPECT_EQ(LANMessageDecoder::decode(R"({"type":"agent.subscribe","adapter":"TOLV","protocol_version":2})"),
              LANMessage{(LANAgentSubscription{"agent.subscribe", "TOLV", 2})});

    const auto applied = LANMessageDecoder::decode(
        R"({"type":"show.applied","accepted":false,"command_id":"c1","device_id":"tolv-1","detail":null})");
    // A detail of null decodes to nullopt, the same as leaving it out.
    EXPECT_EQ(applied, LANMessage{(TolvAppliedAcknowledgement{"show.applied", "c1", "tolv-1", false, std::nullopt})});

    const auto state = LANMessageDecoder::decode(
        R"({"type":"show.state","revision":3,"show_id":42,"source_device_id":"tolv-1",)"
        R"("occurred_at":"2025-03-01T21:30:00+02:00","control_authority":{"state":"connected","detail":"d",)"
        R"("song_selection":{"mode":"external","source":"tolv","source_label":"TOLV"},)"
        R"("transport":{"mode":"external","source":"tolv","source_label":"TOLV"}},"show_state":{"song_id":null}})");
    ASSERT_TRUE(std::holds_alternative<ShowStateEnvelope>(state));
    const auto& envelope = std::get<ShowStateEnvelope>(state);
    EXPECT_EQ(envelope.showID, 42);
    EXPECT_EQ(envelope.revision, 3);
    // The offset is applied: 21:30 at +02:00 is the same instant as 19:30Z.
    EXPECT_EQ(envelope.occurredAt, at("2025-03-01T19:30:00Z"));
    // song_id given as null sets hasSongID while songID stays empty, which keeps an explicit null
    // apart from a missing key.
    EXPECT_TRUE(envelope.showState.hasSongID);
    EXPECT_FALSE(envelope.showState.songID);
}

// Compares exact bytes, so key order and the absence of spaces are both checked.
TEST(LANRecords, WriteCompactlyInTheirOwnKeyOrder) {
    const auto changedAt = at("2025-03-01T19:30:00Z");
    struct Case {
        std::string written;
        std::string expected;
    };
    // Fields that are nullopt (detail, started_at, setlist_id, song_id) are left out. A present
    // detail comes before command_id. The cue's time of 19:30:00 plus 750 ms is written as
    // 19:30:00Z.
    const std::vector<Case> cases = {
        {encodeLine(LANAgentHello{"agent.hello", "c0de"}), R"({"type":"agent.hello","pairing_token":"c0de"})"},
        {encodeLine(LANAgentSubscription{"agent.subscribe", "vask", 1}),
         R"({"type":"agent.subscribe","adapter":"vask","protocol_version":1})"},
        {encodeLine(TolvAgentReady{42}),
         R"({"type":"agent.ready","adapter":"tolv","protocol_version":1,"show_id":42})"},
        {encodeLine(VaskAgentReady{42}),
         R"({"type":"agent.ready","adapter":"vask","protocol_version":1,"show_id":42})"},
        {encodeLine(ShowStateAcknowledgement{"revision-7", false, 0}),
         R"({"type":"show.ack","accepted":false,"command_id":"revision-7","server_revision":0})"},
        {encodeLine(TolvAppliedAcknowledgement{"show.applied", "c1", "tolv-1", true, std::nullopt}),
         R"({"type":"show.applied","accepted":true,"command_id":"c1","device_id":"tolv-1"})"},
        {encodeLine(TolvAppliedAcknowledgement{"show.applied", "c1", "tolv-1", false, "ei kappaletta"}),
         R"({"type":"show.applied","accepted":false,"detail":"ei kappaletta","command_id":"c1","device_id":"tolv-1"})"},
        {encodeLine(VaskLocalTransportEvent{
             "transport-42-6", "tolv-1", std::nullopt, std::nullopt, {"paused", 1500, std::nullopt}, changedAt}),
         R"({"type":"vask.transport","transport":{"state":"paused","position_ms":1500},"schema_version":1,)"
         R"("event_id":"transport-42-6","master_device_id":"tolv-1","changed_at":"2025-03-01T19:30:00Z"})"},
        {encodeLine(VaskLocalTransportEvent{
             "snapshot-42-1", "vorne", "s1", "g1", {"playing", 0, at("2025-03-01T19:29:59Z")}, changedAt}),
         R"({"type":"vask.transport","transport":{"state":"playing","position_ms":0,"started_at":"2025-03-01T19:29:59Z"},)"
         R"("schema_version":1,"event_id":"snapshot-42-1","master_device_id":"vorne","setlist_id":"s1","song_id":"g1",)"
         R"("changed_at":"2025-03-01T19:30:00Z"})"},
        {encodeLine(VaskLocalCueEvent{"cue-42-7-b1", 42, "s1", "g1", "cue-9", "src-3", 5000,
                                      changedAt + std::chrono::milliseconds{750}}),
         R"({"type":"vask.cue","schema_version":1,"event_id":"cue-42-7-b1","show_id":42,"setlist_id":"s1",)"
         R"("song_id":"g1","cue_id":"cue-9","source_cue_id":"src-3","at_ms":5000,"occurred_at":"2025-03-01T19:30:00Z"})"},
    };
    // Each encoded line is the expected JSON plus one "\n".
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected + "\n");
}

// A cue and a transport event with a missing song_id each survive encodeLine and then decodeJson
// unchanged.
TEST(LANRecords, OutboundRecordsReadBackWithTheirFixedFieldsUntouched) {
    const VaskLocalCueEvent cue{"cue-1-1-b", 1, "s", "g", "c", "sc", 10, at("2025-03-01T19:30:00Z")};
    EXPECT_EQ(decodeJson<VaskLocalCueEvent>(encodeLine(cue)), cue);

    const VaskLocalTransportEvent transport{
        "snapshot-1-0", "vorne", "s", std::nullopt, {"stopped", 0, std::nullopt}, at("2025-03-01T19:30:00Z")};
    EXPECT_EQ(decodeJson<VaskLocalTransportEvent>(encodeLine(transport)), transport);

    // Fixed values are neither read nor checked.
    EXPECT_EQ(decodeJson<TolvAgentReady>(R"({"type":"x","adapter":"vask","protocol_version":9,"show_id":5})"),
              TolvAgentReady{5});
    // An acknowledgement decodes even with no type key.
    EXPECT_EQ(decodeJson<ShowStateAcknowledgement>(R"({"accepted":true,"command_id":"c","server_revision":3})"),
              (ShowStateAcknowledgement{"c", true, 3}));
    // Missing required fields throw rather than default.
    EXPECT_THROW(decodeJson<VaskLocalCueEvent>(R"({"event_id":"e"})"), DecodingError);
}

} // namespace
} // namespace vorne
