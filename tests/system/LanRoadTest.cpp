/*
 * Drives the LAN link end to end. It seeds a store, launches the program in process, presses the
 * start button, checks the published service, and pairs three LanPeer clients with the code shown
 * on the page. It then follows one state from a TOLV peer to the other TOLV and to VASK, timing
 * VASK's cues. Next it checks the page, the stored live state and the journal's last line. Finally
 * it rotates the code and expects every peer dropped, the old code refused and the new one
 * accepted. Every blocking peer call is wrapped in whilePumping.
 */
#include "SystemFixture.hpp"

#include "DnsSdTools.hpp"
#include "fakes/LanPeer/LanPeer.hpp"

#include <algorithm>
#include <fstream>
#include <regex>

namespace vorne::testing {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

class LanRoadTest : public SystemFixture {};

TEST_F(LanRoadTest, TheStartButtonOpensGignetForPairedPeersAndRotatingTheCodeDropsThem) {
    seedStore();
    launch();
    ASSERT_TRUE(processUntil([&] { return find("agentStartButton") != nullptr; })) << "no start button on the page";
    click(find("agentStartButton"));
    // Waits for readiness and the rotate button together, since the test clicks that button later.
    ASSERT_TRUE(processUntil([&] { return agentReady() && find("rotateTokenButton") != nullptr; }))
        << "the LAN link never got ready";
    EXPECT_EQ(agentPort(), gignetPort);
    // The card names the link as the tablets see it once the daemon has published it.
    ASSERT_TRUE(processUntil([&] {
        const QStringList lines = visibleTexts(find("localAgentCard"));
        return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith("Tableteilla nimellä BRAVIK Gignet") &&
                   line.endsWith(" · DNS-SD: _bravik-show._tcp · portti 49658");
        });
    })) << visibleTexts(find("localAgentCard")).join(" | ").toStdString();
    const QStringList card = visibleTexts(find("localAgentCard"));
    // The shown code must be 32 lowercase hex characters and equal the model's token, so the peers
    // pair with exactly what is on screen.
    const std::string code = shownPairingCode(card).toStdString();
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << "the page shows code \"" << code << "\"";
    EXPECT_EQ(code, model->localPairingToken());

    // Succeeds once any browsed instance of the service type reports the link's port, or fails
    // after 15 s.
    EXPECT_TRUE(whilePumping([] {
        return waitForServices(
            "_bravik-show._tcp",
            [](const auto& services) {
                return std::any_of(services.begin(), services.end(),
                                   [](const BrowsedService& service) { return service.port == gignetPort; });
            },
            15s);
    })) << "avahi-browse never saw the service on port 49658";

    // Three peers on one port: two join as tolv and one as vask; the first tolv acts as master and
    // sends the state.
    LanPeer master(gignetPort);
    LanPeer listener(gignetPort);
    LanPeer vask(gignetPort);
    ASSERT_TRUE(whilePumping([&] { return master.join(code, "tolv"); })) << "the TOLV master could not pair";
    ASSERT_TRUE(whilePumping([&] { return listener.join(code, "tolv"); })) << "the second TOLV could not pair";
    ASSERT_TRUE(whilePumping([&] { return vask.join(code, "vask"); })) << "VASK could not pair";

    // Holds each message read, plus the time from sending the start to the arrival of each cue.
    struct Heard {
        nlohmann::json ack, echo, relayed, transport, firstCue, secondCue;
        Steady::duration firstCueAfter{}, secondCueAfter{};
    };
    Heard heard = whilePumping([&] {
        Heard h;
        // Timing starts just before the send, so the cue times include delivery to VASK.
        const auto sent = Steady::now();
        EXPECT_TRUE(master.sendLine(playingEnvelope("tolv-stage")));
        // The master hears its ack and then its own state echoed back; the other tolv hears the
        // relayed state.
        h.ack = master.readMessage();
        h.echo = master.readMessage();
        h.relayed = listener.readMessage();
        // On joining, VASK heard the stored state's transport first; the new one follows.
        do {
            h.transport = vask.readMessage();
        } while (h.transport.is_object() && h.transport.value("master_device_id", "") == "tolv-ipad");
        h.firstCue = vask.readMessage();
        h.firstCueAfter = Steady::now() - sent;
        h.secondCue = vask.readMessage();
        h.secondCueAfter = Steady::now() - sent;
        return h;
    });
    EXPECT_EQ(heard.ack["type"], "show.ack") << heard.ack;
    EXPECT_EQ(heard.ack["accepted"], true) << heard.ack;
    EXPECT_EQ(heard.ack["command_id"], "start-1");
    // A missing server_revision reads as 0, which fails the check below.
    const std::int64_t revision = heard.ack.value("server_revision", std::int64_t{0});
    EXPECT_GT(revision, 7) << "the stored revision 7 goes on";
    EXPECT_EQ(heard.echo["type"], "show.state");
    EXPECT_EQ(heard.relayed["type"], "show.state") << heard.relayed;
    EXPECT_EQ(heard.relayed["source_device_id"], "tolv-stage");
    EXPECT_EQ(heard.relayed["show_state"]["transport_state"], "playing");
    EXPECT_EQ(heard.transport["type"], "vask.transport") << heard.transport;
    EXPECT_EQ(heard.transport["master_device_id"], "tolv-stage");
    EXPECT_EQ(heard.transport["song_id"], "s1");
    EXPECT_EQ(heard.firstCue["type"], "vask.cue") << heard.firstCue;
    EXPECT_EQ(heard.firstCue["cue_id"], "vask-c1");
    EXPECT_EQ(heard.secondCue["type"], "vask.cue") << heard.secondCue;
    EXPECT_EQ(heard.secondCue["cue_id"], "vask-c2");
    // On time: neither before its moment in the song (200 ms and 600 ms from the start, less the
    // time the start took to arrive), nor long after it on a loaded machine.
    EXPECT_GE(heard.firstCueAfter, 100ms);
    // Worked bounds: the cue at 200 ms less up to 100 ms of arrival gives 100 ms; 600 ms less 150
    // ms gives 450 ms; cues 400 ms apart must arrive at least 250 ms apart.
    EXPECT_GE(heard.secondCueAfter, 450ms);
    EXPECT_LT(heard.secondCueAfter, 2500ms);
    EXPECT_GE(heard.secondCueAfter - heard.firstCueAfter, 250ms);

    // The page follows.
    EXPECT_TRUE(processUntil([&] {
        const auto state = visibleTexts(find("stateColumn"));
        // The revision text uses the ack's server_revision, so the page and the ack must agree.
        return state.contains("SOITTAA") && state.contains(QString("Revisio %1").arg(revision)) &&
               state.contains("Master-laite: tolv-stage");
    })) << visibleTexts(find("stateColumn")).join(" | ").toStdString();

    // The files hold the change.
    const auto stored = files().blocking().loadLiveState(5);
    EXPECT_EQ(stored.revision, revision);
    EXPECT_EQ(stored.sourceDeviceID, "tolv-stage");
    EXPECT_EQ(stored.transportState, TransportState::playing);
    std::ifstream journal(dataHome / "fi.velmor.vorne" / "journals" / "show-5.ndjson");
    std::string line, last;
    // Keeps the last non-empty line, so a trailing newline does not leave an empty last entry.
    while (std::getline(journal, line)) {
        if (!line.empty()) last = line;
    }
    ASSERT_FALSE(last.empty()) << "the journal holds nothing";
    const auto entry = parseJson(last);
    EXPECT_EQ(entry.value("event", ""), "show.state") << last;
    EXPECT_EQ(entry.value("sourceDeviceID", ""), "tolv-stage") << last;
    // Unlike stored.revision, which must match the ack's server revision, the journal keeps the
    // revision 1 carried by the sent state.
    EXPECT_EQ(entry.value("revision", std::int64_t{0}), 1) << "the device's own revision: " << last;

    // Rotating drops every peer; the old code is refused, the new one pairs.
    click(find("rotateTokenButton"));
    // All three peers must see their connection closed; the && stops at the first one that does
    // not.
    EXPECT_TRUE(whilePumping([&] { return master.waitClosed() && listener.waitClosed() && vask.waitClosed(); }))
        << "a peer stayed linked after the code changed";
    // An empty code is not taken as the new one; the wait ends only on a non-empty code different
    // from the old one.
    ASSERT_TRUE(processUntil([&] {
        return agentReady() && find("localAgentCard") &&
               !shownPairingCode(visibleTexts(find("localAgentCard"))).isEmpty() &&
               shownPairingCode(visibleTexts(find("localAgentCard"))).toStdString() != code;
    })) << "the page never showed a new code";
    const std::string fresh = shownPairingCode(visibleTexts(find("localAgentCard"))).toStdString();
    EXPECT_EQ(fresh, model->localPairingToken());
    // A fresh peer offering the old code must be closed on.
    LanPeer stale(gignetPort);
    EXPECT_TRUE(whilePumping([&] {
        stale.hello(code);
        return stale.waitClosed();
    })) << "a peer with the old code was let in";
    // Pairing with the new code shows that rotation replaced the code while the link stayed up.
    LanPeer again(gignetPort);
    EXPECT_TRUE(whilePumping([&] { return again.join(fresh, "tolv"); }));
}

} // namespace
} // namespace vorne::testing
