/*
 * Exercises LiveShowPipeline end to end: the fixture builds an OfflineShowStore in a scratch
 * folder on a two-thread pool, a LocalShowEngine over it, a one-thread link pool for LANShowAgents
 * and a window io_context on a thread of its own. The pipeline's state and failure callbacks both
 * append WindowNews records to a shared CallbackLog, which tests wait on. Each test first calls
 * startLink, then joins LanPeer clients as master, listener or vask and checks acks, relays, the
 * stored revision and what the window heard. holdWindow blocks the window thread to show that
 * peers are served without it, and subclasses swap the journal's flush or bind permissions to make
 * storing fail.
 */
#include "AgentHarness.hpp"

#include "common/Await.hpp"
#include "common/Files.hpp"
#include "common/PermissionsBind.hpp"
#include "common/ScratchFolder.hpp"
#include "lanagent/LiveShowPipeline.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/OfflineShowStore.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>

#include <sys/resource.h>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

// One window callback: a stored state fills the three revisions and leaves failure empty, while a
// failure leaves the ids at zero and carries the error text.
struct WindowNews {
    std::int64_t showID = 0;
    std::int64_t sentRevision = 0;
    std::int64_t storedRevision = 0;
    std::string failure;
};

// The pipeline over a real engine and store in a scratch folder, its link on a thread of its own,
// and a "window" thread that the test can hold.
class LiveShowPipelineTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so pool and scratch exist before store, and store
    // and news exist before pipeline, which the initialisers rely on; journalFlushes lets a
    // subclass replace how the journal reaches the disk.
    explicit LiveShowPipelineTest(AppendFlushes journalFlushes = {})
        : store(std::make_shared<OfflineShowStore>(pool.get_executor(), scratch / "store", journalFlushes)) {
        windowThread = std::thread{[this] { window.run(); }};
        pipeline.select(agentShowID);
    }

    // Agents stop first so no new envelopes arrive; link and store work is joined while the window
    // loop still runs, and only then is the work guard dropped so window.run() can return and the
    // join ends.
    ~LiveShowPipelineTest() override {
        for (const auto& agent : agents) agent->stop();
        agents.clear();
        link.join();
        pool.join();
        keepWindow.reset();
        windowThread.join();
    }

    // Starts a link for show 42 from a live state of `revision` and attaches it; hands back its port.
    std::uint16_t startLink(std::int64_t revision = 0) {
        // The port is not chosen here but read back from the newest status once at least two
        // reports have come in.
        auto statuses = std::make_shared<StatusLog>();
        auto agent = std::make_shared<LANShowAgent>(link.get_executor(), std::string{pairingCode}, agentShowID,
                                                    std::nullopt, std::nullopt, pipeline.envelopeHandler(agentShowID),
                                                    [statuses](const ServiceStatus& status) { statuses->add(status); });
        agent->start(0);
        // The revision is the live state the link starts from, as the window would know it; a
        // restart test passes 0 on purpose.
        pipeline.attach(agent, revision);
        agents.push_back(agent);
        EXPECT_TRUE(statuses->waitForCount(2));
        return statuses->records().back().entry.port();
    }

    // Keeps the window's thread busy until the returned promise is set.
    std::promise<void> holdWindow() {
        // The task signals `held` and then blocks on the release future, so no other window work
        // runs until the caller sets the returned promise.
        std::promise<void> release;
        auto held = std::make_shared<std::promise<void>>();
        auto heldFuture = held->get_future();
        asio::post(window, [gate = release.get_future().share(), held] {
            held->set_value();
            gate.wait();
        });
        // Waiting here guarantees the window thread is already inside the task when this returns,
        // so nothing posted later can slip in before it.
        heldFuture.wait();
        return release;
    }

    // Blocks the test until the store's own threads have loaded show 42's live state.
    LiveShowState stored() { return awaitResult(store->loadLiveState(agentShowID)); }
    std::filesystem::path journalFile() const { return scratch / "store" / "journals" / "show-42.ndjson"; }
    std::filesystem::path stateFile() const { return scratch / "store" / "live-state" / "show-42.json"; }

    ScratchFolder scratch;
    asio::thread_pool pool{2};
    // A single thread for the agents, so the link's work for a show runs one step at a time.
    asio::thread_pool link{1};
    asio::io_context window;
    // Keeps window.run() from returning while the queue is empty; the destructor resets it last.
    asio::executor_work_guard<asio::io_context::executor_type> keepWindow = asio::make_work_guard(window);
    std::thread windowThread;
    std::shared_ptr<OfflineShowStore> store;
    std::shared_ptr<CallbackLog<WindowNews>> news = std::make_shared<CallbackLog<WindowNews>>();
    LiveShowPipeline pipeline{
        std::make_shared<LocalShowEngine>(store), link.get_executor(), window.get_executor(),
        [news = news](std::int64_t showID, const ShowStateEnvelope& envelope, const LiveShowState& state) {
            // sentRevision comes from the envelope and storedRevision from the state the engine
            // produced, so a test can see both agree.
            news->add({showID, envelope.revision, state.revision, {}});
        },
        [news = news](std::exception_ptr failure) {
            try {
                // Rethrowing is the only way to reach the message inside an exception_ptr;
                // failures not derived from std::exception are not recorded.
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                news->add({0, 0, 0, error.what()});
            }
        }};
    std::vector<std::shared_ptr<LANShowAgent>> agents;
};

TEST_F(LiveShowPipelineTest, ThePeersHearBeforeTheWindowAndDoNotWaitForIt) {
    const auto port = startLink();
    LanPeer master{port};
    ASSERT_TRUE(master.join(pairingCode, "tolv"));
    LanPeer listener{port};
    ASSERT_TRUE(listener.join(pairingCode, "tolv"));

    auto release = holdWindow();
    // The third argument is the command id the ack echoes back.
    ASSERT_TRUE(master.sendLine(stateLine(agentShowID, 1, "c-1")));
    const auto ack = master.readMessage();
    EXPECT_EQ(ack["type"], "show.ack");
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_EQ(ack["server_revision"], 1);
    // The master joined as tolv, so it also receives the relayed state right after its own ack.
    EXPECT_EQ(master.readMessage()["type"], "show.state");
    EXPECT_EQ(listener.readMessage()["revision"], 1);
    EXPECT_EQ(stored().revision, 1);
    // The window is held, yet the ack, both relays and the stored revision have all happened
    // already.
    EXPECT_EQ(news->size(), 0u);
    release.set_value();

    ASSERT_TRUE(news->waitForCount(1));
    const auto heard = news->records().front();
    // The callback must run on the window thread, not on the link or store threads.
    EXPECT_EQ(heard.thread, windowThread.get_id());
    EXPECT_EQ(heard.entry.showID, agentShowID);
    EXPECT_EQ(heard.entry.sentRevision, 1);
    EXPECT_EQ(heard.entry.storedRevision, 1);
}

TEST_F(LiveShowPipelineTest, ABurstIsAcknowledgedRelayedAndShownInTheEnginesOrder) {
    const auto port = startLink();
    LanPeer master{port};
    // The master only says hello and does not subscribe, so every message it reads below is an
    // ack, never a relayed state.
    master.hello(pairingCode);
    LanPeer listener{port};
    ASSERT_TRUE(listener.join(pairingCode, "tolv"));

    constexpr int count = 60;
    std::string burst;
    // All 60 lines go in one write, so they reach the agent together rather than one per read.
    for (int revision = 1; revision <= count; ++revision) burst += stateLine(agentShowID, revision) + "\n";
    ASSERT_TRUE(master.sendRaw(burst));

    std::vector<std::int64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 1);
    std::vector<std::int64_t> acknowledged;
    std::vector<std::int64_t> relayed;
    while (acknowledged.size() < count) acknowledged.push_back(master.readMessage(10s)["server_revision"]);
    while (relayed.size() < count) relayed.push_back(listener.readMessage(10s)["revision"]);
    EXPECT_EQ(acknowledged, expected);
    EXPECT_EQ(relayed, expected);
    // Window news must also list 1 to 60 in order, one record per state.
    ASSERT_TRUE(news->waitForCount(count));
    std::vector<std::int64_t> shown;
    for (const auto& record : news->records()) shown.push_back(record.entry.storedRevision);
    EXPECT_EQ(shown, expected);
}

// States of a playing master, each with the position it had when sent, one second apart.
std::string playingStates(std::int64_t fromRevision, std::int64_t toRevision, std::int64_t repeatLast = 0) {
    std::string lines;
    // With repeatLast, extra lines repeat toRevision under fresh command ids: playingStates(15,
    // 16, 1) sends revisions 15, 16, 16 as c-15, c-16, c-17.
    for (std::int64_t revision = fromRevision; revision <= toRevision + repeatLast; ++revision) {
        const auto sent = std::min(revision, toRevision);
        auto line = nlohmann::ordered_json::parse(stateLine(agentShowID, sent, "c-" + std::to_string(revision)));
        // The position is the revision in seconds, so revision 14 carries 14000 ms.
        line["show_state"]["position_ms"] = sent * 1000;
        lines += line.dump() + "\n";
    }
    return lines;
}

TEST_F(LiveShowPipelineTest, StatesThatWaitedTogetherReachTolvInOrderAndVaskAsTheNewestOnly) {
    const auto port = startLink();
    LanPeer master{port};
    master.hello(pairingCode);
    LanPeer listener{port};
    ASSERT_TRUE(listener.join(pairingCode, "tolv"));
    LanPeer vask{port};
    ASSERT_TRUE(vask.join(pairingCode, "vask"));
    // VASK is sent a transport as soon as it joins, before any state arrives.
    EXPECT_EQ(vask.readMessage()["type"], "vask.transport");

    // What a master sent while the link stalled comes in at once.
    ASSERT_TRUE(master.sendRaw(playingStates(1, 14)));
    for (std::int64_t revision = 1; revision <= 14; ++revision) {
        const auto ack = master.readMessage(10s);
        EXPECT_EQ(ack["command_id"], "c-" + std::to_string(revision));
        EXPECT_EQ(ack["accepted"], true);
        EXPECT_EQ(listener.readMessage(10s)["revision"], revision);
    }
    // Of the 14 queued states VASK hears only one, for revision 14; its position may be past the
    // 14000 sent, but by less than a second.
    const auto newest = vask.readMessage();
    EXPECT_EQ(newest["event_id"], "transport-42-14");
    EXPECT_GE(newest["transport"]["position_ms"], 14000);
    EXPECT_LT(newest["transport"]["position_ms"], 15000);
    EXPECT_TRUE(vask.staysSilent(200ms));

    // When the last of them is refused, VASK hears the newest accepted one.
    ASSERT_TRUE(master.sendRaw(playingStates(15, 16, 1)));
    // The third line repeats revision 16 and is refused, yet VASK still hears the accepted 16.
    for (const bool accepted : {true, true, false}) EXPECT_EQ(master.readMessage(10s)["accepted"], accepted);
    const auto settled = vask.readMessage();
    EXPECT_EQ(settled["event_id"], "transport-42-16");
    EXPECT_GE(settled["transport"]["position_ms"], 16000);
    EXPECT_TRUE(vask.staysSilent(200ms));

    // So does it when the newest one carries no transport at all.
    auto withoutTransport = nlohmann::ordered_json::parse(stateLine(agentShowID, 18, "c-18"));
    // Revision 18 has an empty show_state, so the transport VASK keeps is the one from revision
    // 17, still playing.
    withoutTransport["show_state"] = nlohmann::ordered_json::object();
    ASSERT_TRUE(master.sendRaw(playingStates(17, 17) + withoutTransport.dump() + "\n"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(master.readMessage(10s)["accepted"], true);
    const auto kept = vask.readMessage();
    EXPECT_EQ(kept["transport"]["state"], "playing");
    EXPECT_GE(kept["transport"]["position_ms"], 17000);
    EXPECT_TRUE(vask.staysSilent(200ms));
}

TEST_F(LiveShowPipelineTest, AStateOfAShowNotSelectedIsStoredAndAcknowledgedOnly) {
    const auto port = startLink();
    // Selecting show 7 leaves show 42 unselected: it is still stored and acked, but neither
    // relayed nor passed to the window.
    pipeline.select(7);
    LanPeer master{port};
    ASSERT_TRUE(master.join(pairingCode, "tolv"));
    ASSERT_TRUE(master.sendLine(stateLine(agentShowID, 1)));
    EXPECT_EQ(master.readMessage()["accepted"], true);
    EXPECT_TRUE(master.staysSilent(150ms));
    EXPECT_EQ(stored().revision, 1);
    EXPECT_EQ(news->size(), 0u);
}

TEST_F(LiveShowPipelineTest, AStateThatCannotBeStoredIsRefusedAndTheWindowToldWhy) {
    // A folder where the live-state file should go makes the save fail.
    std::filesystem::create_directories(scratch / "store" / "live-state" / "show-42.json" / "blocker");
    const auto port = startLink();
    LanPeer master{port};
    ASSERT_TRUE(master.join(pairingCode, "tolv"));
    ASSERT_TRUE(master.sendLine(stateLine(agentShowID, 1)));
    const auto ack = master.readMessage();
    EXPECT_EQ(ack["accepted"], false);
    // 0 is the revision that still stands, since nothing was ever stored.
    EXPECT_EQ(ack["server_revision"], 0);
    EXPECT_TRUE(master.staysSilent(150ms));
    ASSERT_TRUE(news->waitForCount(1));
    EXPECT_FALSE(news->records().front().entry.failure.empty());
}

TEST_F(LiveShowPipelineTest, ALinkRestartedBeforeTheWindowHeardServesTheNewestState) {
    const auto port = startLink();
    LanPeer master{port};
    master.hello(pairingCode);
    auto release = holdWindow();
    ASSERT_TRUE(master.sendLine(stateLine(agentShowID, 1)));
    EXPECT_EQ(master.readMessage()["accepted"], true);

    // The window still shows revision 0, and the next link starts from it.
    pipeline.detach();
    agents.front()->stop();
    const auto restarted = startLink(0);
    LanPeer late{restarted};
    ASSERT_TRUE(late.join(pairingCode, "tolv"));
    EXPECT_EQ(late.readMessage()["revision"], 1);
    release.set_value();
}

// The journal's flush waits while the test holds it.
struct HeldFlush {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int entered = 0;
};
HeldFlush heldFlush;

// Reports each entry, then blocks until the test clears `held`, and only then flushes the data for
// real.
void flushWhenLetGo(int fd, const std::filesystem::path& file) {
    {
        std::unique_lock lock{heldFlush.mutex};
        ++heldFlush.entered;
        heldFlush.changed.notify_all();
        heldFlush.changed.wait(lock, [] { return !heldFlush.held; });
    }
    flushFileDataToDisk(fd, file);
}

class HeldJournalFlushTest : public LiveShowPipelineTest {
protected:
    HeldJournalFlushTest() : LiveShowPipelineTest({flushWhenLetGo, flushFolderToDisk}) {}
};

TEST_F(HeldJournalFlushTest, TheAckWaitsForTheJournalsFlush) {
    const auto port = startLink();
    LanPeer master{port};
    master.hello(pairingCode);
    for (const std::int64_t revision : {1, 2}) {
        {
            std::lock_guard lock{heldFlush.mutex};
            heldFlush.held = true;
            heldFlush.entered = 0;
        }
        ASSERT_TRUE(master.sendLine(stateLine(agentShowID, revision)));
        {
            std::unique_lock lock{heldFlush.mutex};
            // The flush must at least have begun, so the silence checked below is the ack waiting
            // and not a lost record.
            ASSERT_TRUE(heldFlush.changed.wait_for(lock, 3s, [] { return heldFlush.entered > 0; }))
                << "the record of revision " << revision << " was never flushed";
        }
        EXPECT_TRUE(master.staysSilent(200ms)) << "acknowledged before the record was on the disk";
        {
            std::lock_guard lock{heldFlush.mutex};
            heldFlush.held = false;
        }
        heldFlush.changed.notify_all();
        const auto ack = master.readMessage();
        EXPECT_EQ(ack["accepted"], true);
        EXPECT_EQ(ack["server_revision"], revision);
    }
}

// Permissions bind the store's threads here, so a read-only folder refuses even a root test.
class JournalTroubleTest : private PermissionsBind, public LiveShowPipelineTest {
protected:
    // What the sender was told, what the store serves, what a peer that subscribes now is sent and
    // the journal's last record, which must all name the revision that stands.
    void expectAgreement(LanPeer& master, std::uint16_t port, std::int64_t sent, bool accepted, std::int64_t standing) {
        SCOPED_TRACE("revision " + std::to_string(sent));
        const auto ack = master.readMessage();
        EXPECT_EQ(ack["accepted"], accepted);
        EXPECT_EQ(ack["server_revision"], standing);
        EXPECT_EQ(stored().revision, standing);
        LanPeer late{port};
        ASSERT_TRUE(late.join(pairingCode, "tolv"));
        EXPECT_EQ(late.readMessage()["revision"], standing);
        // Every journal line must decode; a record cut short would throw here, so a refused state
        // must leave no partial line.
        std::istringstream journal{readText(journalFile())};
        std::int64_t last = 0;
        for (std::string line; std::getline(journal, line);) {
            // Keeps the revision of the last line, which must equal the standing one.
            EXPECT_NO_THROW(last = decodeJson<ShowJournalEntry>(line).revision) << line;
        }
        EXPECT_EQ(last, standing);
    }

    void send(LanPeer& master, std::int64_t revision) {
        ASSERT_TRUE(master.sendLine(stateLine(agentShowID, revision)));
    }
};

TEST_F(JournalTroubleTest, AJournalThatCannotGrowRefusesTheStateAndLeavesTheRestAsItWas) {
    const auto port = startLink();
    LanPeer master{port};
    master.hello(pairingCode);
    for (std::int64_t revision = 1; revision <= 21; ++revision) {
        send(master, revision);
        expectAgreement(master, port, revision, true, revision);
    }
    // A file-size limit just past the journal's end stands for a full disk: the record goes in part
    // way and no further, while the live state is rewritten in blocks it already has.
    const auto journalSize = std::filesystem::file_size(journalFile());
    // The journal must exceed the live-state file by a clear margin, so the limit can stop the
    // journal while the rewritten state still fits.
    ASSERT_GT(journalSize, std::filesystem::file_size(stateFile()) + 100);
    // Ignoring SIGXFSZ makes an oversized write fail with an error instead of ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    // 40 bytes past the journal's end lets a record start but not finish.
    const rlimit full{journalSize + 40, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    send(master, 22);
    expectAgreement(master, port, 22, false, 21);
    // A second refusal checks that the first left the journal in a state that still accepts
    // appends and refuses cleanly.
    send(master, 22);
    expectAgreement(master, port, 22, false, 21);
    ::setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, oldHandler);

    send(master, 22);
    expectAgreement(master, port, 22, true, 22);
    // 24 records are 22 stored states (1 to 21 and then 22) plus the 2 failures reported for the
    // refused sends.
    ASSERT_TRUE(news->waitForCount(24));
}

TEST_F(JournalTroubleTest, AReadOnlyJournalFolderRefusesTheStateAndLeavesTheRestAsItWas) {
    namespace fs = std::filesystem;
    const auto port = startLink();
    LanPeer master{port};
    master.hello(pairingCode);
    send(master, 1);
    expectAgreement(master, port, 1, true, 1);

    const auto folder = journalFile().parent_path();
    // Without write permission the journal cannot be opened for appending or replaced inside its
    // folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(journalFile(), fs::perms::owner_read);
    send(master, 2);
    expectAgreement(master, port, 2, false, 1);
    // Both permissions are restored before the same revision 2 is sent again and accepted.
    fs::permissions(folder, fs::perms::owner_all);
    fs::permissions(journalFile(), fs::perms::owner_read | fs::perms::owner_write);

    send(master, 2);
    expectAgreement(master, port, 2, true, 2);
}

} // namespace
} // namespace vorne::testing
