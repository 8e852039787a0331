// Writes the seed corpora under the folder it is given (fuzz/corpus), one file per input, each
// made by the project's own writers: the records' encoders, the OSC message builder and JSON.
#include "lanagent/LANProtocol.hpp"
#include "mixer/X32OSC.hpp"
#include "model/CoreModels.hpp"
#include "model/ModelFixtures.hpp"
#include "model/ShowAuthority.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace vorne;
namespace fs = std::filesystem;

namespace {

// The corpus folder, set once by main before any seed is written; every seed path is built under
// it, so it must be assigned before the first seed call.
fs::path root;

// Writes one input as the raw file root/target/name, creating the target folder on first use;
// binary mode keeps the bytes unchanged, and a later seed with the same target and name replaces
// the earlier one.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const auto folder = root / target;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

// Copies the OSC builder's bytes into a string so they go through the same writer as every other
// seed.
void seed(const std::string& target, const std::string& name, const X32OSCBytes& bytes) {
    seed(target, name, std::string(bytes.begin(), bytes.end()));
}

// Encodes a record with the LAN encoder and drops its last character, because the decoder is given
// one received line without its ending, the same way the lan_message fuzzer re-reads what it
// encodes.
std::string line(const auto& record) {
    auto text = encodeLine(record);
    text.pop_back();
    return text;
}

std::string compact(const OrderedJson& document) { return writeCompact(document); }

// Marks both song selection and transport as held externally, so the seeded envelope carries a
// filled control authority rather than a default one.
AgentControlAuthority tolvAuthority() {
    AgentControlAuthority authority;
    authority.state = IntegrationConnectionState::connected;
    authority.detail = "TOLV";
    authority.songSelection = {AuthorityMode::external, "tolv", "TOLV"};
    authority.transport = {AuthorityMode::external, "tolv", "TOLV"};
    return authority;
}

// Fills every field of a show-state envelope; it is reused by the LAN state seeds and, through
// liveState, by the store seed.
ShowStateEnvelope envelope() {
    ShowStateEnvelope envelope;
    envelope.type = "show.state";
    envelope.showID = 42;
    envelope.revision = 7;
    envelope.sourceDeviceID = "tolv-1";
    envelope.occurredAt = testing::at(1740823200);
    envelope.masterEpoch = "epoch-1";
    envelope.leaseExpiresAt = testing::at(1740823230);
    envelope.commandID = "cmd-7";
    envelope.controlAuthority = tolvAuthority();
    envelope.showState.setlistID = "A";
    envelope.showState.songID = "s1";
    envelope.showState.hasSetlistID = true;
    envelope.showState.hasSongID = true;
    envelope.showState.transportState = TransportState::playing;
    envelope.showState.positionMs = 1500;
    envelope.showState.startedAt = testing::at(1740823199);
    envelope.showState.stageSettings = StageSettings{true, "4/4", "wood", true, "x...", {{"click", 0.75}}};
    return envelope;
}

LiveShowState liveState() {
    LiveShowState state;
    // Applies the envelope at a moment one second after its occurredAt and before its lease
    // expires; the result of apply is discarded, so the seed holds whatever state apply leaves.
    static_cast<void>(state.apply(envelope(), testing::momentOf(testing::at(1740823201))));
    return state;
}

void lanSeeds() {
    seed("lan_message", "hello", line(LANAgentHello{"agent.hello", "pairing-123"}));
    seed("lan_message", "subscribe", line(LANAgentSubscription{"agent.subscribe", "tolv", 1}));
    seed("lan_message", "state", line(envelope()));
    // Empties the show state but keeps both presence flags set, giving the decoder a state with
    // setlist and song marked present yet blank.
    auto cleared = envelope();
    cleared.showState = {};
    cleared.showState.hasSetlistID = true;
    cleared.showState.hasSongID = true;
    seed("lan_message", "state-cleared", line(cleared));
    seed("lan_message", "applied", line(TolvAppliedAcknowledgement{"show.applied", "cmd-7", "tolv-1", false, "busy"}));
}

void requestSeeds() {
    // Content-Length is computed from the body so the header matches it; post-peq also carries a
    // query for the reader to strip, and put-config uses a lower-case header name.
    const std::string body = compact(OrderedJson{{"token", "pairing-123"}, {"band", 3}, {"gain_db", -2.5}});
    seed("agent_request", "get-health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
    seed("agent_request", "post-peq",
         "POST /apply-peq?dry=1 HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    seed("agent_request", "put-config", "PUT /v1/config HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}");
}

void oscSeeds() {
    seed("x32_osc", "float", X32OSC::message("/ch/01/mix/fader", 0.75, false));
    seed("x32_osc", "integer", X32OSC::message("/ch/01/eq/1/type", 3.0, true));
    seed("x32_osc", "query", X32OSC::message("/ch/01/mix/on", std::nullopt, false));
    seed("x32_osc", "xremote", X32OSC::message("/xremote", std::nullopt, false));
}

void storeSeeds() {
    seed("show_store", "bundle", writeSortedPretty(toJson(testing::sampleBundle())));
    // Drops the optional plan and the integrations, so the reader also starts from a bundle
    // without them.
    auto bare = testing::sampleBundle();
    bare.vaskPlan.reset();
    bare.integrations.clear();
    seed("show_store", "bundle-bare", writeSortedPretty(toJson(bare)));
    seed("show_store", "live-state", writeSortedPretty(toJson(liveState())));
    seed("show_store", "live-initial", writeSortedPretty(toJson(LiveShowState::initial)));
}

void cloudSeeds() {
    const auto bundle = testing::sampleBundle();
    // Every reply except failure has ok set to true and is built with toJson from the sample
    // bundle's own parts, so the readers start from well-formed bodies.
    seed("cloud_reply", "login", compact({{"ok", true}, {"token", "tok-1"}, {"expires_at", "2026-05-01T00:00:00Z"}}));
    auto workspaces = OrderedJson::array();
    workspaces.push_back(toJson(bundle.workspace));
    seed("cloud_reply", "workspaces", compact({{"ok", true}, {"workspaces", workspaces}}));
    auto shows = OrderedJson::array();
    shows.push_back(toJson(bundle.show));
    seed("cloud_reply", "shows", compact({{"ok", true}, {"shows", shows}}));
    auto setlists = OrderedJson::array();
    for (const auto& setlist : bundle.setlists) setlists.push_back(toJson(setlist));
    seed("cloud_reply", "show",
         compact({{"ok", true},
                  {"show", toJson(bundle.show)},
                  {"setlists", setlists},
                  {"integrations", toJson(bundle.integrations)},
                  {"vask_plan", toJson(*bundle.vaskPlan)}}));
    seed("cloud_reply", "failure", compact({{"ok", false}, {"error", "invalid_token"}}));
}

void mixingStationSeeds() {
    seed("mixing_station", "mixer",
         compact({{"manufacturer", "Behringer"}, {"name", "X32"}, {"currentModel", "X32 Rack"}}));
    seed("mixing_station", "state", compact({{"state", "connected"}}));
    seed("mixing_station", "console", compact({{"totalChannels", 32}, {"rtaFrequencies", {100.0, 1000.0, 10000.0}}}));
}

} // namespace

int main(int argc, char** argv) {
    // Needs exactly one argument; otherwise it prints the usage and returns 2 without writing
    // anything.
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_seeds <corpus folder>\n";
        return 2;
    }
    root = argv[1];
    lanSeeds();
    requestSeeds();
    oscSeeds();
    storeSeeds();
    cloudSeeds();
    mixingStationSeeds();
    return 0;
}
