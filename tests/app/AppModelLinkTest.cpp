/*
 * Tests the model's local link agent, which covers its pairing code, its start, stop and failure
 * states, and its relay of peer envelopes into acknowledgements, relayed states, stored files and
 * the model's published state. Each test launches the fixture's model, waits for bootstrap, and
 * calls model methods only through onMain, where the model lives. It then connects LanPeer fakes
 * to the port from gignetPort() and checks the replies, the property-change log in log_, and the
 * files under root_. Tests that need a running link follow the same order: a package is stored
 * before launch, and the agent is started only after waitBootstrapped.
 */
#include "ModelFixture.hpp"

#include "fakes/LanPeer/LanPeer.hpp"

#include <asio/ip/tcp.hpp>

#include <gmock/gmock.h>

#include <asio/post.hpp>

#include <fstream>
#include <future>
#include <numeric>
#include <regex>

namespace vorne::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected notice after the link starts with a package; several tests also expect it just before a
// later notice in the log.
constexpr const char* startingNotice =
    "BRAVIK Cloud Server käynnistyy. TOLV ja VASK käyttävät paritettua Gignetiä; paikallinen ORMI ja "
    "mikserisilta käyttävät tämän tietokoneen HTTP-rajapintaa.";
// Expected notice when the agent is started with no stored package, so only the local server comes
// up.
constexpr const char* noPackageNotice =
    "BRAVIK Cloud Server on valmis tämän tietokoneen mikseri- ja selainyhteyksille. Avaa VORNE-show, kun haluat "
    "parittaa TOLV:n ja VASK:n Gignetiin.";
// Expected notice after a rotation, whether the link was running or stopped.
constexpr const char* rotatedNotice = "Gignet katkaistiin. TOLV ja VASK on paritettava uudelleen uudella koodilla.";

// Whole-string match of exactly 32 lowercase hex digits. "00112233445566778899aabbccddeeff"
// passes; uppercase digits, 31 or 33 characters, any surrounding whitespace and the empty string
// all fail.
bool looksLikeACode(const std::string& text) { return std::regex_match(text, std::regex("[a-f0-9]{32}")); }

// Holds the main thread, as a long redraw of the window would, until released or destroyed.
class MainThreadHold {
public:
    // The posted task blocks the main executor until the promise is set. Handlers posted before it
    // still run first, and handlers posted after it wait. The lambda holds its own shared future,
    // so the state it waits on outlives nothing it needs.
    explicit MainThreadHold(asio::any_io_executor main) {
        asio::post(main, [held = released_.get_future().share()] { held.wait(); });
    }
    // Releasing on destruction frees the main thread even when a failed ASSERT returns from the
    // test body early, before the fixture tears the model down.
    ~MainThreadHold() { release(); }
    // done_ keeps set_value to a single call, because a second call on a std::promise throws. It
    // is read and written only from the test thread.
    void release() {
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

class AppModelLinkTest : public AppModelTest {
protected:
    // A model with one package for show 5, restored and with its link running.
    void launchWithRunningLink() {
        bundle_ = package(5, "2026-05-01");
        storePackage(bundle_);
        launch();
        waitBootstrapped();
        onMain([this] { model_->startLocalAgent(); });
        port_ = gignetPort();
        code_ = onMain([this] { return model_->localPairingToken(); });
    }

    OfflineShowBundle bundle_;
    // Zero until launchWithRunningLink has run.
    std::uint16_t port_ = 0;
    std::string code_;
};

TEST_F(AppModelLinkTest, StartingTheLinkMakesAndKeepsThePairingCode) {
    launchWithRunningLink();
    EXPECT_TRUE(looksLikeACode(code_)) << code_;
    // Reading through a fresh UserDefaults on the same file shows that the code reached disk and
    // is not only held in memory.
    EXPECT_EQ(defaults_->string("fi.velmor.bravik-gignet.pairing-token.v1"), code_);
    EXPECT_EQ(UserDefaults(defaults_->file()).string("fi.velmor.bravik-gignet.pairing-token.v1"), code_);
    onMain([this] { EXPECT_EQ(model_->notice(), startingNotice); });
    // Exactly two status changes, so the first start publishes no failure or extra restart.
    EXPECT_THAT(log_.values(Property::localAgentStatus), ElementsAre("starting", "ready:" + std::to_string(port_)));
    // The code is shown as soon as it is read, and again once the link runs.
    EXPECT_THAT(log_.values(Property::localPairingToken), ElementsAre(code_, code_));

    LanPeer peer(port_);
    EXPECT_TRUE(peer.join(code_, "tolv"));

    // A second start while running changes only the notice. staysSilent shows the paired peer's
    // connection is neither closed nor sent anything.
    onMain([this] {
        model_->startLocalAgent();
        EXPECT_EQ(model_->notice(), "BRAVIK Cloud Server on jo käynnissä tällä tietokoneella.");
    });
    EXPECT_TRUE(peer.staysSilent(std::chrono::milliseconds(100)));

    // The same code after a restart of the link and of the whole model.
    onMain([this] { model_->stopLocalAgent(); });
    // The old connection must be closed before shutdown so the relaunch below starts from a clean
    // link. The code must then come back from the stored defaults.
    EXPECT_TRUE(peer.waitClosed());
    shutdown();
    launch();
    waitBootstrapped();
    onMain([this] { model_->startLocalAgent(); });
    gignetPort();
    onMain([this] { EXPECT_EQ(model_->localPairingToken(), code_); });
}

TEST_F(AppModelLinkTest, PublishesTheLinksPairedPeersAndForgetsThemWhenItStops) {
    launchWithRunningLink();
    // Asked on the main thread, where the model lives.
    const auto peersAre = [this](std::size_t tolv, std::size_t vask) {
        return waitUntil([&] {
            const auto& p = model_->gignetPresence();
            return p.tolvPeers == tolv && p.vaskPeers == vask;
        });
    };
    // A unique_ptr so the peer can be destroyed mid-test. reset closes its socket, which must
    // bring the first count back to zero.
    auto tolv = std::make_unique<LanPeer>(port_);
    ASSERT_TRUE(tolv->join(code_, "tolv"));
    LanPeer vask(port_);
    ASSERT_TRUE(vask.join(code_, "vask"));
    EXPECT_TRUE(peersAre(1, 1));
    tolv.reset();
    EXPECT_TRUE(peersAre(0, 1));
    onMain([this] { model_->stopLocalAgent(); });
    // Stopping clears presence to the default value, and the last logged presence is that empty
    // value formatted.
    EXPECT_EQ(onMain([this] { return model_->gignetPresence(); }), GignetPresence{});
    EXPECT_EQ(log_.values(Property::gignetPresence).back(), "tolv 0 vask 0 name ");
}

TEST_F(AppModelLinkTest, AnInvalidStoredCodeIsReplaced) {
    // Each entry fails looksLikeACode: uppercase hex, 31 digits, 33 digits, a leading or trailing
    // space, a trailing newline, and empty.
    const std::vector<std::string> invalid = {
        "0123456789ABCDEF0123456789ABCDEF",
        "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef0",
        " 0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcde ",
        "0123456789abcdef0123456789abcdef\n",
        "",
    };
    storePackage(package(5, "2026-05-01"));
    launch();
    waitBootstrapped();
    // Each pass stops the agent at its end, so the next start begins from a stopped link and must
    // take up the newly stored value.
    for (const auto& stored : invalid) {
        SCOPED_TRACE("stored \"" + stored + "\"");
        defaults_->set("fi.velmor.bravik-gignet.pairing-token.v1", stored);
        onMain([this] { model_->startLocalAgent(); });
        const std::string code = onMain([this] { return model_->localPairingToken(); });
        EXPECT_TRUE(looksLikeACode(code)) << code;
        // The replacement must differ from what was stored, not just be a trimmed or lower-cased
        // copy of it.
        EXPECT_NE(code, stored);
        EXPECT_EQ(UserDefaults(defaults_->file()).string("fi.velmor.bravik-gignet.pairing-token.v1"), code);
        onMain([this] { model_->stopLocalAgent(); });
    }
    // A valid one stays.
    defaults_->set("fi.velmor.bravik-gignet.pairing-token.v1", "00112233445566778899aabbccddeeff");
    onMain([this] { model_->startLocalAgent(); });
    onMain([this] { EXPECT_EQ(model_->localPairingToken(), "00112233445566778899aabbccddeeff"); });
}

TEST_F(AppModelLinkTest, WithoutAPackageOnlyTheLocalServerStartsAgain) {
    // No package is stored here, so only the local server may start.
    launch();
    waitBootstrapped();
    apiPort();
    onMain([this] {
        model_->stopLocalAgent();
        EXPECT_EQ(model_->notice(), "BRAVIK Cloud Server pysäytettiin.");
        EXPECT_EQ(model_->bravikCloudAgentStatus(), ServiceStatus::stopped());
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped());
    });
    // Cleared so the check below sees only the restart's status changes.
    log_.clear();
    onMain([this] {
        model_->startLocalAgent();
        EXPECT_EQ(model_->notice(), noPackageNotice);
    });
    const std::uint16_t port = apiPort();
    EXPECT_THAT(log_.values(Property::bravikCloudAgentStatus),
                ElementsAre("starting", "ready:" + std::to_string(port)));
    // The server answers again.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    EXPECT_FALSE(error) << error.message();
    onMain([this] {
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped());
        // Without a package the link never starts, so no pairing code is made.
        EXPECT_EQ(model_->localPairingToken(), "");
    });

    // Stopping with nothing running.
    onMain([this] { model_->stopLocalAgent(); });
    log_.clear();
    // Stopping again with nothing running still publishes all three properties, in this order.
    onMain([this] { model_->stopLocalAgent(); });
    EXPECT_THAT(log_.sequence({Property::localAgentStatus, Property::bravikCloudAgentStatus, Property::notice}),
                ElementsAre("localAgentStatus=stopped", "bravikCloudAgentStatus=stopped",
                            "notice=BRAVIK Cloud Server pysäytettiin."));
}

TEST_F(AppModelLinkTest, ALinkThatCannotStartStaysFailed) {
    storePackage(package(5, "2026-05-01"));
    asio::io_context io;
    // Binding port 0 on any address takes a free port from the system. The acceptor stays alive
    // for the whole test, so the link's bind on that port fails.
    asio::ip::tcp::acceptor occupier(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    options_.gignetPort = occupier.local_endpoint().port();
    launch();
    waitBootstrapped();
    log_.clear();
    onMain([this] { model_->startLocalAgent(); });
    // Gives a retry or delayed start time to show up in the status log, which must then still hold
    // a single entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    onMain([this] {
        const auto& status = model_->localAgentStatus();
        ASSERT_EQ(status.kind(), ServiceStatus::Case::failed);
        EXPECT_NE(status.text(), "");
        EXPECT_EQ(model_->notice(), "BRAVIK Cloud Serverin show-ohjausta ei voitu käynnistää. " + status.text());
        // The code is made and kept even though the link could not bind.
        EXPECT_TRUE(looksLikeACode(model_->localPairingToken()));
    });
    // Failed, and never a `starting` of the failed agent after it.
    const auto statuses = log_.values(Property::localAgentStatus);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_THAT(statuses[0], StartsWith("failed:"));
}

TEST_F(AppModelLinkTest, RotatingWhileTheLinkRunsDropsEveryPeer) {
    launchWithRunningLink();
    LanPeer peer(port_);
    ASSERT_TRUE(peer.join(code_, "tolv"));
    log_.clear();
    onMain([this] { model_->rotateGignetPairingToken(); });
    EXPECT_TRUE(peer.waitClosed());
    // Read again, because the restart after rotation may listen on another port.
    const std::uint16_t port = gignetPort();
    const std::string code = onMain([this] { return model_->localPairingToken(); });
    EXPECT_TRUE(looksLikeACode(code));
    EXPECT_NE(code, code_);
    EXPECT_EQ(UserDefaults(defaults_->file()).string("fi.velmor.bravik-gignet.pairing-token.v1"), code);
    onMain([this] { EXPECT_EQ(model_->notice(), rotatedNotice); });
    // Rotation while running stops the link and starts it again with the new code.
    EXPECT_THAT(log_.values(Property::localAgentStatus),
                ElementsAre("stopped", "starting", "ready:" + std::to_string(port)));

    // A peer greeting with the old code is disconnected, while the new code pairs normally.
    LanPeer stale(port);
    stale.hello(code_);
    EXPECT_TRUE(stale.waitClosed());
    LanPeer fresh(port);
    EXPECT_TRUE(fresh.join(code, "vask"));
}

TEST_F(AppModelLinkTest, APairingCodeThatCannotBeSavedIsUsedAndTheNoticeSaysSo) {
    // A file where the defaults folder should be: no code can be written.
    std::ofstream(root_ / "plain") << "x";
    const auto file = root_ / "plain" / "defaults.json";
    // Replaced before launch so the model is built with the failing defaults.
    defaults_ = std::make_shared<UserDefaults>(file);
    options_.userDefaults = defaults_;
    // Without the file's path: the user cannot act on it, and it may name the user's home.
    const std::string failure =
        "Parituskoodia ei voitu tallentaa: Asetustiedostoa ei voitu kirjoittaa, koska kansion paikalla on tiedosto.";

    launchWithRunningLink();
    EXPECT_TRUE(looksLikeACode(code_)) << code_;
    LanPeer peer(port_);
    EXPECT_TRUE(peer.join(code_, "tolv"));
    // After the start text, so the user gets to read it.
    auto notices = log_.values(Property::notice);
    ASSERT_GE(notices.size(), 2u);
    // The save failure is published after the start text, not before it or in place of it.
    EXPECT_THAT(std::vector(notices.end() - 2, notices.end()), ElementsAre(startingNotice, failure));

    onMain([this] { model_->rotateGignetPairingToken(); });
    EXPECT_TRUE(peer.waitClosed());
    notices = log_.values(Property::notice);
    ASSERT_GE(notices.size(), 3u);
    // Rotation saves again and fails again; that failure follows the rotation notice.
    EXPECT_THAT(std::vector(notices.end() - 3, notices.end()), ElementsAre(startingNotice, rotatedNotice, failure));
}

TEST_F(AppModelLinkTest, RotatingWhileTheLinkIsStoppedKeepsItStopped) {
    storePackage(package(5, "2026-05-01"));
    // A valid stored code makes the rotation visible as a change to a different valid code.
    defaults_->set("fi.velmor.bravik-gignet.pairing-token.v1", "00112233445566778899aabbccddeeff");
    launch();
    waitBootstrapped();
    onMain([this] {
        model_->rotateGignetPairingToken();
        EXPECT_EQ(model_->notice(), rotatedNotice);
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped());
        EXPECT_TRUE(looksLikeACode(model_->localPairingToken()));
        EXPECT_NE(model_->localPairingToken(), "00112233445566778899aabbccddeeff");
    });
    const std::string code = onMain([this] { return model_->localPairingToken(); });
    EXPECT_EQ(defaults_->string("fi.velmor.bravik-gignet.pairing-token.v1"), code);
    // Waits so that a start queued by the rotation would have time to show; the link must still be
    // stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    onMain([this] { EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped()); });
}

TEST_F(AppModelLinkTest, TheEnvelopeRelayAcknowledgesStoresAndPublishes) {
    launchWithRunningLink();
    LanPeer master(port_);
    ASSERT_TRUE(master.join(code_, "tolv"));
    LanPeer listener(port_);
    ASSERT_TRUE(listener.join(code_, "tolv"));

    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 1, "tolv-ipad")))));
    const auto ack = master.readMessage();
    EXPECT_EQ(ack["type"], "show.ack");
    EXPECT_EQ(ack["accepted"], true);
    // The accepted revision comes back as server_revision.
    EXPECT_EQ(ack["server_revision"], 1);
    EXPECT_EQ(ack["command_id"], "command-1");
    // The other TOLV subscriber gets the state, re-timed by the agent; the sender gets it too.
    const auto relayed = listener.readMessage();
    EXPECT_EQ(relayed["type"], "show.state");
    EXPECT_EQ(relayed["source_device_id"], "tolv-ipad");
    EXPECT_EQ(relayed["revision"], 1);
    // The sender's own relayed state follows its acknowledgement on the same connection.
    EXPECT_EQ(master.readMessage()["type"], "show.state");

    ASSERT_TRUE(waitForNotice("BRAVIK Cloud Server vastaanotti tilan laitteelta tolv-ipad."));
    onMain([this] {
        EXPECT_EQ(model_->liveState().revision, 1);
        EXPECT_EQ(model_->liveState().transportState, TransportState::playing);
    });
    EXPECT_EQ(storedLiveState(5).revision, 1);

    // Another device while the lease runs: refused with the stored revision; nothing else moves.
    log_.clear();
    // Revision 9 with a stopped transport: a change that would show if it were accepted. The
    // refusal still reports revision 1, and neither the model log nor the stored file moves.
    ASSERT_TRUE(listener.sendLine(writeCompact(toJson(peerEnvelope(5, 9, "intruder", TransportState::stopped)))));
    const auto refusal = listener.readMessage();
    EXPECT_EQ(refusal["type"], "show.ack");
    EXPECT_EQ(refusal["accepted"], false);
    EXPECT_EQ(refusal["server_revision"], 1);
    EXPECT_TRUE(master.staysSilent(std::chrono::milliseconds(150)));
    EXPECT_THAT(log_.changesBesidesMixingStation(), IsEmpty());
    EXPECT_EQ(storedLiveState(5).revision, 1);
}

// Envelopes sent back to back are in flight together: acknowledgements, relayed states and the
// published state keep the order in which the engine took them.
TEST_F(AppModelLinkTest, EnvelopesInFlightTogetherKeepTheEnginesOrder) {
    launchWithRunningLink();
    LanPeer master(port_);
    ASSERT_TRUE(master.join(code_, "tolv"));
    LanPeer listener(port_);
    ASSERT_TRUE(listener.join(code_, "tolv"));

    // All 200 lines go out in one raw write, so the link receives them as one burst rather than
    // one per round trip.
    constexpr int count = 200;
    std::string burst;
    for (int revision = 1; revision <= count; ++revision) {
        burst += writeCompact(toJson(peerEnvelope(5, revision, "tolv-ipad"))) + "\n";
    }
    ASSERT_TRUE(master.sendRaw(burst));

    std::vector<std::int64_t> acknowledged;
    // The master's stream interleaves its acknowledgements with relayed states, so only show.ack
    // lines are counted. The listener receives states only.
    while (acknowledged.size() < count) {
        const auto line = master.readLine(std::chrono::seconds(10));
        ASSERT_TRUE(line) << "after " << acknowledged.size() << " acknowledgements";
        const auto message = nlohmann::json::parse(*line);
        if (message["type"] == "show.ack") acknowledged.push_back(message["server_revision"].get<std::int64_t>());
    }
    std::vector<std::int64_t> relayed;
    while (relayed.size() < count) {
        const auto message = listener.readMessage(std::chrono::seconds(10));
        ASSERT_EQ(message["type"], "show.state");
        relayed.push_back(message["revision"].get<std::int64_t>());
    }
    // Expected revisions are 1 through 200 in order.
    std::vector<std::int64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(acknowledged, expected);
    EXPECT_EQ(relayed, expected);
    // The model's published state must end on the last revision taken.
    ASSERT_TRUE(waitUntil([this] { return model_->liveState().revision == count; }));
    EXPECT_EQ(storedLiveState(5).revision, count);
}

TEST_F(AppModelLinkTest, PeersGetTheAcknowledgementAndTheRelayWhileTheMainThreadIsBusy) {
    launchWithRunningLink();
    LanPeer master(port_);
    ASSERT_TRUE(master.join(code_, "tolv"));
    LanPeer listener(port_);
    ASSERT_TRUE(listener.join(code_, "tolv"));

    // Posted before the envelope is sent. The acknowledgement and both relays must arrive while
    // the main thread is blocked, so none of them can wait on it.
    MainThreadHold hold(main_.executor());
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 1, "tolv-ipad")))));
    EXPECT_EQ(master.readMessage()["type"], "show.ack");
    EXPECT_EQ(master.readMessage()["revision"], 1);
    EXPECT_EQ(listener.readMessage()["revision"], 1);
    hold.release();

    // The window hears of it afterwards, as before.
    ASSERT_TRUE(waitForNotice("BRAVIK Cloud Server vastaanotti tilan laitteelta tolv-ipad."));
    onMain([this] { EXPECT_EQ(model_->liveState().revision, 1); });
}

TEST_F(AppModelLinkTest, ALinkRestartedBeforeTheWindowHeardOfAStateServesThatState) {
    launchWithRunningLink();
    LanPeer master(port_);
    // The master only says hello; the acceptance read below is the check that it took part.
    master.hello(code_);

    MainThreadHold hold(main_.executor());
    // Queued on the main thread ahead of the news of the state below.
    asio::post(main_.executor(), [this] { model_->rotateGignetPairingToken(); });
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 1, "tolv-ipad")))));
    EXPECT_EQ(master.readMessage()["accepted"], true);
    hold.release();

    // The model still takes in the state after the link has been rotated under it.
    ASSERT_TRUE(waitUntil([this] { return model_->liveState().revision == 1; }));
    const auto port = gignetPort();
    LanPeer late(port);
    // Joins with the code made by the rotation. The first message the peer gets must be the stored
    // state at revision 1, so the restarted link was seeded with it.
    ASSERT_TRUE(late.join(onMain([this] { return model_->localPairingToken(); }), "tolv"));
    const auto current = late.readMessage();
    EXPECT_EQ(current["type"], "show.state");
    EXPECT_EQ(current["revision"], 1);
}

TEST_F(AppModelLinkTest, AnEnvelopeForAShowNoLongerSelectedIsStoredButNotShown) {
    launchWithRunningLink();
    const auto other = package(6, "2026-06-01");
    storePackage(other);
    // The list's selection moves to a package the model does not know without reopening.
    onMain([this] { model_->setSelectedBundleID(Uuid::random()); });
    log_.clear();

    LanPeer master(port_);
    ASSERT_TRUE(master.join(code_, "tolv"));
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 1, "tolv-ipad")))));
    const auto ack = master.readMessage();
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_TRUE(master.staysSilent(std::chrono::milliseconds(150)));
    // The state is still stored for show 5 even though the model shows nothing of it.
    EXPECT_EQ(storedLiveState(5).revision, 1);
    // The master's arrival is the link's news, not the show's.
    auto changes = log_.changesBesidesMixingStation();
    // Presence changes come from the master pairing, not from the envelope, so they are set aside.
    std::erase_if(changes, [](const std::string& change) { return change.starts_with("gignetPresence="); });
    EXPECT_THAT(changes, IsEmpty());
}

TEST_F(AppModelLinkTest, AnEnvelopeThatCannotBeStoredIsRefusedWithRevisionZero) {
    launchWithRunningLink();
    // A folder where the live-state file should go makes the save fail.
    std::filesystem::create_directories(root_ / "store" / "live-state" / "show-5.json" / "blocker");
    LanPeer master(port_);
    ASSERT_TRUE(master.join(code_, "tolv"));
    ASSERT_TRUE(master.sendLine(writeCompact(toJson(peerEnvelope(5, 1, "tolv-ipad")))));
    const auto ack = master.readMessage();
    EXPECT_EQ(ack["accepted"], false);
    // A failed save is refused with revision zero, and the model's state stays initial.
    EXPECT_EQ(ack["server_revision"], 0);
    ASSERT_TRUE(
        waitUntil([this] { return model_->notice().starts_with("Lähiverkon tilaviestiä ei voitu tallentaa. "); }));
    onMain([this] { EXPECT_EQ(model_->liveState(), LiveShowState::initial); });
}

TEST_F(AppModelLinkTest, OpeningAPackageRestartsARunningLinkForIt) {
    const auto other = package(6, "2026-06-01");
    storePackage(other);
    // Revision 4 is stored for show 6 before launch, so opening that package must load it.
    LiveShowState stored = LiveShowState::initial;
    stored.revision = 4;
    storeLiveState(stored, 6);
    launchWithRunningLink();
    onMain([this] { EXPECT_EQ(model_->cachedBundles().size(), 2u); });

    LanPeer peer(port_);
    ASSERT_TRUE(peer.join(code_, "tolv"));
    log_.clear();
    // Opening a package while the link runs closes the paired peer and restarts the link on a new
    // port.
    onMain([&] { model_->select(OfflineShowPackageManifest{other}); });
    ASSERT_TRUE(waitForNotice("Paikallinen show-paketti avattu."));
    EXPECT_TRUE(peer.waitClosed());
    const std::uint16_t port = gignetPort();
    // The link stops before the selection moves. It starts again only after the live state is
    // loaded and both notices are published.
    EXPECT_THAT(
        log_.sequence({Property::localAgentStatus, Property::selectedBundleID, Property::liveState, Property::notice}),
        ElementsAre("localAgentStatus=stopped", "selectedBundleID=" + other.bundleID.text(), "liveState=revision 4",
                    "notice=" + std::string(startingNotice), "notice=Paikallinen show-paketti avattu.",
                    "localAgentStatus=starting", "localAgentStatus=ready:" + std::to_string(port)));
}

TEST_F(AppModelLinkTest, OpeningAPackageWhileTheLinkIsStoppedKeepsItStopped) {
    const auto first = package(5, "2026-05-01");
    const auto second = package(6, "2026-06-01");
    storePackage(first);
    storePackage(second);
    launch();
    waitBootstrapped();
    // Opening a package never starts a stopped link.
    onMain([&] { model_->select(OfflineShowPackageManifest{second}); });
    ASSERT_TRUE(waitForNotice("Paikallinen show-paketti avattu."));
    onMain([&] {
        EXPECT_EQ(model_->selectedBundleID(), second.bundleID);
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped());
    });

    // A live state that cannot be read (a folder in its place): its text, and nothing else changes.
    const auto state = root_ / "store" / "live-state" / "show-5.json";
    // A folder in place of the state file is not read. Only the notice changes, and the selection
    // stays on the second package.
    std::filesystem::create_directories(state);
    log_.clear();
    onMain([&] { model_->select(OfflineShowPackageManifest{first}); });
    ASSERT_TRUE(waitUntil([this] { return !log_.values(Property::notice).empty(); }));
    EXPECT_EQ(log_.changesBesidesMixingStation().size(), 1u);
    EXPECT_EQ(log_.values(Property::notice).front(),
              "Tiedostoa show-5.json ei käytetä, koska se ei ole tavallinen tiedosto.");
    onMain([&] { EXPECT_EQ(model_->selectedBundleID(), second.bundleID); });

    // One that is damaged goes aside: the package opens without a stored state, and the notice says so.
    std::filesystem::remove(state);
    // A file that cannot be parsed moves aside. The package then opens with the initial state and
    // the link still stopped.
    std::ofstream(state) << "garbage";
    onMain([&] { model_->select(OfflineShowPackageManifest{first}); });
    ASSERT_TRUE(waitForNotice("Keikan 5 tallennettua show-tilaa ei voitu lukea, joten se siirrettiin sivuun nimellä "
                              "show-5.json.broken. Show jatkuu ilman tallennettua tilaa."));
    onMain([&] {
        EXPECT_EQ(model_->selectedBundleID(), first.bundleID);
        EXPECT_EQ(model_->liveState(), LiveShowState::initial);
        EXPECT_EQ(model_->localAgentStatus(), ServiceStatus::stopped());
    });
}

} // namespace
} // namespace vorne::testing
