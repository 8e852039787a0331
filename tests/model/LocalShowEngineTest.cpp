/*
 * Tests LocalShowEngine, which applies show-state envelopes to a show's stored live state through
 * OfflineShowStore. Each accepted envelope is merged, saved to the show's live-state file and
 * appended as a summary record to the show's journal. A refusal or a failure leaves both files as
 * they were, and a saved state whose record cannot be appended is taken back. The tests cover
 * selection checks against the saved package, master leases measured on a wall clock and a boot
 * clock, repair after a kill between the save and the append, and applies that run one after
 * another while state reads do not wait. The store, root, scratch folder, pool and file paths come
 * from StoreFixture.
 */
#include "model/LocalShowEngine.hpp"
#include "StoreFixtures.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <tuple>

#include <sys/wait.h>
#include <unistd.h>

namespace vorne {
namespace {

using testing::at;
using testing::awaitResult;
using testing::entriesOf;
using testing::linesOf;
using testing::readText;
using testing::writeText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The envelope comes from tolv-1 at at(1000) in epoch-1 and has no show id, so it counts as one
// for whatever show it is applied to.
ShowStateEnvelope envelope(std::int64_t revision, ShowStateDelta delta = {}, std::string device = "tolv-1") {
    ShowStateEnvelope e;
    e.type = "show.state";
    e.revision = revision;
    e.sourceDeviceID = std::move(device);
    e.occurredAt = at(1000);
    e.masterEpoch = "epoch-1";
    e.showState = std::move(delta);
    return e;
}

ShowStateDelta selecting(std::optional<std::string> setlist, std::optional<std::string> song) {
    ShowStateDelta delta;
    // Both flags are set, so a nullopt here clears that selection instead of leaving it unchanged.
    delta.hasSetlistID = delta.hasSongID = true;
    delta.setlistID = std::move(setlist);
    delta.songID = std::move(song);
    return delta;
}

// Setlist A holds s1 and s2, B holds s3, and a later A holds s9.
OfflineShowBundle packageOf(std::int64_t showID) {
    auto bundle = testing::bundleFor(showID, "2026-05-01");
    // The later "A" is added after the setlists from bundleFor, so a lookup by id meets the first
    // "A" first.
    bundle.setlists.push_back({"A", "Toinen A", "", "", {{"s9", "Myöhempi", "", ""}}});
    return bundle;
}

class LocalShowEngineTest : public ::testing::Test, public testing::StoreFixture {
protected:
    // Whole seconds, so a returned state equals the one read back from its file.
    LocalShowEngine engine{store, [] { return std::chrono::floor<std::chrono::seconds>(currentTime()); }};

    // Runs the engine's coroutine to completion and returns its result.
    StateApplicationResult apply(const ShowStateEnvelope& e, std::int64_t showID) {
        return awaitResult(engine.apply(e, showID));
    }
    std::vector<std::string> journal(std::int64_t showID) const {
        // A show that has never accepted an envelope has no journal, which reads as no lines.
        return fs::exists(journalFile(showID)) ? linesOf(readText(journalFile(showID))) : std::vector<std::string>{};
    }
};

TEST_F(LocalShowEngineTest, AnEnvelopeForAnotherShowIsRefusedAndWritesNothing) {
    auto foreign = envelope(1);
    foreign.showID = 7;
    // The refusal returns the current state: initial here, and the stored state once one is saved.
    EXPECT_EQ(apply(foreign, 8), (StateApplicationResult{false, LiveShowState::initial}));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(awaitResult(engine.state(8)).state, LiveShowState::initial);

    LiveShowState stored;
    stored.revision = 3;
    stored.selectedSetlistID = "A";
    awaitResult(store->saveLiveState(stored, 8));
    EXPECT_EQ(apply(foreign, 8), (StateApplicationResult{false, stored}));
    EXPECT_EQ(awaitResult(store->loadLiveState(8)), stored);
    EXPECT_FALSE(fs::exists(journalFile(8)));

    auto own = envelope(4);
    own.showID = 8;
    EXPECT_TRUE(apply(own, 8).accepted);
    // Without a show id the envelope counts as one for the show it is handed to.
    EXPECT_TRUE(apply(envelope(5), 8).accepted);
    // The stored revision 3 rises by one for each accepted envelope, reaching 5.
    EXPECT_EQ(awaitResult(engine.state(8)).state.revision, 5);
}

TEST_F(LocalShowEngineTest, ASelectionIsCheckedAgainstTheFirstSetlistOfItsId) {
    struct Case {
        const char* name;
        std::optional<std::string> selectedSetlist;
        std::optional<std::string> selectedSong;
        ShowStateDelta delta;
        bool accepted;
    };
    ShowStateDelta onlySong;
    onlySong.hasSongID = true;
    onlySong.songID = "s2";
    ShowStateDelta onlySetlistB;
    onlySetlistB.hasSetlistID = true;
    onlySetlistB.setlistID = "B";
    ShowStateDelta clearedSetlist;
    clearedSetlist.hasSetlistID = true;
    ShowStateDelta onlySongS3 = onlySong;
    onlySongS3.songID = "s3";
    // Only the first setlist with id "A" counts, so s9 from the later "A" is refused. A song on
    // its own is checked against the setlist already selected, and a setlist on its own against
    // the song already selected.
    const Case cases[] = {
        {"setlist and song of the package", {}, {}, selecting("A", "s1"), true},
        {"song only in a later setlist of the same id", {}, {}, selecting("A", "s9"), false},
        {"setlist the package lacks", {}, {}, selecting("Z", "s1"), false},
        {"song only, no setlist selected", {}, {}, onlySong, false},
        {"song only, its setlist selected", "B", "s3", onlySongS3, true},
        {"setlist only, the selected song not in it", "A", "s1", onlySetlistB, false},
        {"setlist only, the selected song in it", "A", "s3", onlySetlistB, true},
        {"setlist cleared while a song stays selected", "A", "s1", clearedSetlist, false},
        {"setlist with the song absent", {}, {}, selecting("A", std::nullopt), false},
    };
    std::int64_t showID = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own show id, so files from earlier cases cannot interfere.
        ++showID;
        awaitResult(store->saveBundle(packageOf(showID)));
        LiveShowState stored;
        stored.selectedSetlistID = c.selectedSetlist;
        stored.selectedSongID = c.selectedSong;
        awaitResult(store->saveLiveState(stored, showID));
        // The file text is kept so a refusal can be shown to rewrite nothing.
        const auto before = readText(stateFile(showID));

        const auto result = apply(envelope(1, c.delta), showID);
        EXPECT_EQ(result.accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(journal(showID).size(), 1u);
        } else {
            EXPECT_EQ(result.state, stored);
            EXPECT_EQ(readText(stateFile(showID)), before);
            EXPECT_FALSE(fs::exists(journalFile(showID)));
        }
    }
}

TEST_F(LocalShowEngineTest, ClearingBothSelectionsNeedsNoPackage) {
    LiveShowState stored;
    stored.selectedSetlistID = "A";
    stored.selectedSongID = "s1";
    awaitResult(store->saveLiveState(stored, 5));
    // Clearing both selections is accepted and stored even though no package was ever saved for
    // show 5.
    const auto result = apply(envelope(1, selecting(std::nullopt, std::nullopt)), 5);
    ASSERT_TRUE(result.accepted);
    EXPECT_FALSE(result.state.selectedSetlistID);
    EXPECT_FALSE(result.state.selectedSongID);
    EXPECT_EQ(awaitResult(store->loadLiveState(5)), result.state);
}

TEST_F(LocalShowEngineTest, ASelectionWithoutAPackageFailsWithMissingBundle) {
    try {
        apply(envelope(1, selecting("A", "s1")), 6);
        ADD_FAILURE() << "expected missingBundle";
    } catch (const OfflineStoreError& error) {
        EXPECT_EQ(error.showID(), 6);
        // The error names show 6, and nothing at all is created under root.
        EXPECT_STREQ(error.what(), "Keikan 6 paikallista pakettia ei löydy.");
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(LocalShowEngineTest, AcceptedEnvelopesAreSavedAndJournalledWithTheirSummary) {
    awaitResult(store->saveBundle(packageOf(9)));
    auto play = selecting("A", "s1");
    play.transportState = TransportState::playing;
    auto first = envelope(5, play);
    first.commandID = "cmd-1";

    const auto result = apply(first, 9);
    ASSERT_TRUE(result.accepted);
    // The engine's own revision starts at 1 from the initial state, and the envelope's revision 5
    // is kept as sourceRevision.
    EXPECT_EQ(result.state.revision, 1);
    EXPECT_EQ(result.state.sourceRevision, 5);
    EXPECT_EQ(result.state.selectedSongID, "s1");
    EXPECT_EQ(result.state.transportState, TransportState::playing);
    EXPECT_EQ(awaitResult(engine.state(9)).state, result.state);

    ShowStateDelta pause;
    pause.transportState = TransportState::paused;
    ASSERT_TRUE(apply(envelope(6, pause), 9).accepted);
    ASSERT_TRUE(apply(envelope(7, selecting(std::nullopt, std::nullopt)), 9).accepted);
    const auto lines = journal(9);
    ASSERT_EQ(lines.size(), 3u);
    const auto entry = decodeJson<ShowJournalEntry>(lines[0]);
    EXPECT_EQ(entry.event, "show.state");
    EXPECT_EQ(entry.revision, 5);
    EXPECT_EQ(entry.sourceDeviceID, "tolv-1");
    // The summary is a selection part, chosen by whether the merged state has a song, followed by
    // the delta's transport state after a middle dot. Both spellings of the dot must give the same
    // text.
    EXPECT_EQ(entry.summary, "Kappale valittu \u00B7 playing");
    EXPECT_EQ(entry.summary, "Kappale valittu · playing");
    // The pause delta leaves s1 selected, so only the transport part changes.
    EXPECT_EQ(decodeJson<ShowJournalEntry>(lines[1]).summary, "Kappale valittu · paused");
    // The clearing envelope carries no transport state, so its summary has no suffix.
    EXPECT_EQ(decodeJson<ShowJournalEntry>(lines[2]).summary, "Show-tila päivitetty");
    EXPECT_NE(decodeJson<ShowJournalEntry>(lines[1]).id, entry.id);
    // Each journal line is the entry's JSON written compactly with sorted keys.
    EXPECT_EQ(lines[0], writeSortedCompact(toJson(entry)));

    // A song id that is present but empty counts as no song selected.
    LiveShowState stored = awaitResult(engine.state(9)).state;
    stored.selectedSongID = "";
    awaitResult(store->saveLiveState(stored, 9));
    ShowStateDelta stop;
    stop.transportState = TransportState::stopped;
    ASSERT_TRUE(apply(envelope(9, stop), 9).accepted);
    EXPECT_EQ(decodeJson<ShowJournalEntry>(journal(9).back()).summary, "Show-tila päivitetty · stopped");
}

TEST_F(LocalShowEngineTest, TheJournalTimeIsReadAfterTheMerge) {
    std::vector<Time> times{at(2000), at(2001)};
    std::size_t reads = 0;
    // times.at would throw on a third read, so this fixes the clock at exactly two reads per
    // apply.
    LocalShowEngine timed{store, [&] { return times.at(reads++); }};
    const auto result = awaitResult(timed.apply(envelope(1), 3));
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.state.occurredAt, at(2000));
    // The envelope has no lease end, so the state gets one 75 s after the merge time: 2000 becomes
    // 2075.
    EXPECT_EQ(result.state.leaseExpiresAt, at(2075));
    // The second clock read, 2001, goes into the journal record, after the merge.
    EXPECT_EQ(decodeJson<ShowJournalEntry>(journal(3).at(0)).recordedAt, at(2001));
}

TEST_F(LocalShowEngineTest, RefusalsWriteNothing) {
    // Revision 0 is refused before anything at all is written.
    EXPECT_EQ(apply(envelope(0), 4), (StateApplicationResult{false, LiveShowState::initial}));
    EXPECT_FALSE(fs::exists(root));

    ASSERT_TRUE(apply(envelope(3), 4).accepted);
    const auto state = readText(stateFile(4));
    const auto refused = apply(envelope(3), 4);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.state, awaitResult(engine.state(4)).state);
    // Repeating revision 3, or sending from another device, is refused without touching the state
    // file or the single journal line.
    EXPECT_FALSE(apply(envelope(9, {}, "another-device"), 4).accepted);
    EXPECT_EQ(readText(stateFile(4)), state);
    EXPECT_EQ(journal(4).size(), 1u);
}

TEST_F(LocalShowEngineTest, StoreFailuresTravelAndLeaveTheRestAsItWas) {
    // A live state that does not decode is set aside; the envelope applies to the initial state.
    writeText(scratch / "state-7.json", "{\"revision\": \"x\"}");
    awaitResult(store->loadBundles());
    fs::copy_file(scratch / "state-7.json", stateFile(7));
    EXPECT_TRUE(apply(envelope(1), 7).accepted);
    // The undecodable file is kept next to the state path with a .broken suffix, and the journal
    // records the accepted envelope.
    EXPECT_EQ(readText(root / "live-state" / "show-7.json.broken"), "{\"revision\": \"x\"}");
    EXPECT_EQ(journal(7).size(), 1u);

    // A live-state file that is a folder cannot be read.
    fs::create_directory(stateFile(8));
    // A folder in place of the state file makes the read throw OfflineStoreError before any record
    // is written.
    EXPECT_THROW(apply(envelope(1), 8), OfflineStoreError);
    EXPECT_FALSE(fs::exists(journalFile(8)));

    // The record cannot be appended: the first state is taken back off.
    fs::create_directory(journalFile(9));
    EXPECT_THROW(apply(envelope(1), 9), StateNotStored);
    // The state file that was saved before the append failed is removed again, so the engine
    // serves the initial state.
    EXPECT_FALSE(fs::exists(stateFile(9)));
    EXPECT_EQ(awaitResult(engine.state(9)).state, LiveShowState::initial);

    // The state cannot be saved (its folder is a file, so reading finds none): nothing changes.
    fs::remove_all(root / "live-state");
    writeText(root / "live-state", "in the way");
    EXPECT_THROW(apply(envelope(1), 10), StateNotStored);
    EXPECT_FALSE(fs::exists(journalFile(10)));
    // The file blocking the folder is left untouched.
    EXPECT_EQ(readText(root / "live-state"), "in the way");
}

// The journal's records as (revision, sender, summary), in file order.
std::vector<std::tuple<std::int64_t, std::string, std::string>> recordsOf(const std::vector<std::string>& lines) {
    std::vector<std::tuple<std::int64_t, std::string, std::string>> records;
    for (const auto& line : lines) {
        const auto entry = decodeJson<ShowJournalEntry>(line);
        records.emplace_back(entry.revision, entry.sourceDeviceID, entry.summary);
    }
    return records;
}

TEST_F(LocalShowEngineTest, AKillBetweenTheSaveAndTheAppendIsMendedBeforeTheNextChange) {
    awaitResult(store->saveBundle(packageOf(5)));
    ShowStateDelta playing;
    playing.transportState = TransportState::playing;

    // The child's engine reads the time twice per envelope: for the merge, and for the journal
    // record after the state is saved. At that second read of the second envelope it is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child builds its own pool and store over the same root, because a forked child keeps
        // only the thread that called fork.
        asio::thread_pool pool{1};
        const auto own = std::make_shared<OfflineShowStore>(pool.get_executor(), root);
        int reads = 0;
        LocalShowEngine doomed{own, [&] {
                                   // Reads 1 and 2 belong to the first envelope and read 3 to the
                                   // second envelope's merge, so read 4 is the second envelope's
                                   // journal read.
                                   if (++reads == 4) ::raise(SIGKILL);
                                   return currentTime();
                               }};
        awaitResult(doomed.apply(envelope(1, selecting("A", "s1")), 5));
        awaitResult(doomed.apply(envelope(2, playing), 5));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must end by SIGKILL, not through the _exit(1) after both applies.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    // Torn: the state of the second change stands, its record is missing.
    ASSERT_EQ(awaitResult(store->loadLiveState(5)).sourceRevision, 2);
    ASSERT_EQ(journal(5).size(), 1u);

    // The next start mends the pair before it takes the next change, and a start after that finds
    // it whole and adds nothing of its own.
    for (const std::int64_t revision : {3, 4}) {
        // Each loop pass builds a fresh engine with the default clock on the parent's store.
        LocalShowEngine restarted{store};
        ASSERT_TRUE(awaitResult(restarted.apply(envelope(revision), 5)).accepted);
    }
    using Record = std::tuple<std::int64_t, std::string, std::string>;
    // The missing record for revision 2 is rewritten with its playing summary, and revisions 3 and
    // 4 each appear once, so the second start repaired nothing again.
    EXPECT_EQ(recordsOf(journal(5)), (std::vector<Record>{{1, "tolv-1", "Kappale valittu"},
                                                          {2, "tolv-1", "Kappale valittu \u00B7 playing"},
                                                          {3, "tolv-1", "Kappale valittu"},
                                                          {4, "tolv-1", "Kappale valittu"}}));
}

// The wall and boot clocks of a computer whose wall clock the test may step while time runs on.
struct SteppedClocks {
    // The clocks start at 1.8e9 wall seconds and 3 boot hours, kept as atomic microsecond counts
    // because the engine may call them from another thread.
    std::atomic<std::int64_t> wallMicros{std::chrono::microseconds{std::chrono::seconds{1'800'000'000}}.count()};
    std::atomic<std::int64_t> bootMicros{std::chrono::microseconds{std::chrono::hours{3}}.count()};

    Time wall() const { return Time{std::chrono::microseconds{wallMicros.load()}}; }
    BootTime boot() const { return BootTime{std::chrono::microseconds{bootMicros.load()}}; }
    void pass(std::chrono::microseconds span) {
        wallMicros += span.count();
        bootMicros += span.count();
    }
    // Only the wall clock moves here, as a clock correction would move it, while the boot clock
    // stays.
    void stepWall(std::chrono::microseconds step) { wallMicros += step.count(); }

    // The callbacks capture this, so the SteppedClocks must outlive the engine they build.
    std::unique_ptr<LocalShowEngine> engineOn(std::shared_ptr<OfflineShowStore> store) const {
        return std::make_unique<LocalShowEngine>(
            std::move(store), [this] { return wall(); }, asio::any_io_executor{}, [this] { return boot(); });
    }
};

ShowStateEnvelope leasedFor(std::chrono::seconds lease, std::int64_t revision, std::string device = "tolv-1") {
    auto e = envelope(revision, {}, std::move(device));
    // The lease ends that long after occurredAt, which envelope fixes at at(1000).
    e.leaseExpiresAt = e.occurredAt + lease;
    return e;
}

TEST_F(LocalShowEngineTest, TheMasterLeaseRunsOnTheBootClockWhenTheWallClockSteps) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::chrono::seconds lease;
        std::chrono::microseconds step;
        milliseconds silence;
        bool otherTakesOver;
    };
    // Only elapsed boot time decides. 8 s past a 5 s lease, or 31 s into a 30 s lease, ends it
    // whatever the wall step, while 0.3 s into a 30 s lease still holds after the wall jumps an
    // hour.
    const Case cases[] = {
        {"back 1 h, 8 s into a 5 s lease", 5s, -1h, 8000ms, true},
        {"forward 1 h, 0.3 s into a 30 s lease", 30s, 1h, 300ms, false},
        {"forward 5 min, 0.3 s into a 30 s lease", 30s, 5min, 300ms, false},
        {"back 30 s, 31 s into a 30 s lease", 30s, -30s, 31000ms, true},
    };
    std::int64_t showID = 20;
    for (const auto& c : cases) {
        SteppedClocks clocks;
        const auto stepped = clocks.engineOn(store);
        ASSERT_TRUE(awaitResult(stepped->apply(leasedFor(c.lease, 1), showID)).accepted) << c.name;
        clocks.stepWall(c.step);
        clocks.pass(c.silence);
        EXPECT_EQ(awaitResult(stepped->apply(leasedFor(c.lease, 1, "tolv-2"), showID)).accepted, c.otherTakesOver)
            << c.name;
        // The master whose lease still runs goes on; one whose lease ran out is refused.
        EXPECT_EQ(awaitResult(stepped->apply(leasedFor(c.lease, 2), showID)).accepted, !c.otherTakesOver) << c.name;
        ++showID;
    }
}

TEST_F(LocalShowEngineTest, AStoredLeaseEndBeyondTheLongestLeaseCountsAsEndedAfterARestart) {
    struct Case {
        const char* name;
        std::chrono::microseconds aheadWhileStored;
        std::chrono::seconds lease;
        std::chrono::seconds afterRestart;
        bool otherTakesOver;
    };
    // In the first two cases the lease was stored while the wall clock ran an hour ahead. After
    // the wall is set back and a new engine starts, tolv-2 still takes over.
    const Case cases[] = {
        {"stored 1 h ahead, 8 s later", 1h, 5s, 8s, true},
        {"stored 1 h ahead, 36 s later", 1h, 5s, 36s, true},
        // A lease stored with the clock right still holds after a restart.
        {"stored right, 8 s into a 30 s lease", 0s, 30s, 8s, false},
    };
    std::int64_t showID = 30;
    for (const auto& c : cases) {
        SteppedClocks clocks;
        clocks.stepWall(c.aheadWhileStored);
        // One engine stores the lease and is dropped; a fresh engine then judges it after the
        // clocks move.
        ASSERT_TRUE(awaitResult(clocks.engineOn(store)->apply(leasedFor(c.lease, 1), showID)).accepted) << c.name;
        clocks.stepWall(-c.aheadWhileStored);
        clocks.pass(c.afterRestart);
        const auto restarted = clocks.engineOn(store);
        EXPECT_EQ(awaitResult(restarted->apply(leasedFor(c.lease, 1, "tolv-2"), showID)).accepted, c.otherTakesOver)
            << c.name;
        ++showID;
    }
}

TEST_F(LocalShowEngineTest, TheStateItServesCarriesTheBootClockLeaseItWrote) {
    SteppedClocks clocks;
    const auto stepped = clocks.engineOn(store);
    ASSERT_TRUE(awaitResult(stepped->apply(leasedFor(30s, 1), 40)).accepted);
    clocks.stepWall(1h);
    clocks.pass(300ms);
    // Whoever reads the state through the engine (the window, a link it starts) sees the lease run.
    const auto served = awaitResult(stepped->state(40)).state;
    // With the wall an hour ahead and 0.3 s gone, the served lease still runs and ends at boot
    // time plus 30 s minus 0.3 s.
    EXPECT_TRUE(served.leaseActive({clocks.wall(), clocks.boot()}));
    EXPECT_EQ(served.leaseEnd({clocks.wall(), clocks.boot()}), clocks.boot() + 30s - 300ms);
}

TEST_F(LocalShowEngineTest, ARecordThatCannotBeAppendedPutsThePreviousStateBack) {
    ASSERT_TRUE(apply(envelope(1), 6).accepted);
    const auto first = readText(stateFile(6));
    // The journal cannot take the second record.
    const auto whole = readText(journalFile(6));
    fs::remove(journalFile(6));
    fs::create_directory(journalFile(6));
    try {
        apply(envelope(2), 6);
        ADD_FAILURE() << "the second state was taken";
    } catch (const StateNotStored& failure) {
        // The exception carries the state that stays stored, revision 1, and the filesystem error
        // as its cause.
        EXPECT_EQ(failure.stored().revision, 1);
        EXPECT_THROW(std::rethrow_exception(failure.cause()), fs::filesystem_error);
        EXPECT_NE(std::string{failure.what()}, "");
    }
    // The first state file is back byte for byte, and the engine serves revision 1.
    EXPECT_EQ(readText(stateFile(6)), first);
    EXPECT_EQ(awaitResult(engine.state(6)).state.revision, 1);
    fs::remove(journalFile(6));
    writeText(journalFile(6), whole);

    // The master's resend finds the state it was refused on.
    const auto resent = apply(envelope(2), 6);
    ASSERT_TRUE(resent.accepted);
    EXPECT_EQ(resent.state.revision, 2);
    using Record = std::tuple<std::int64_t, std::string, std::string>;
    // Only one record per revision exists, so the refused attempt left no record behind.
    EXPECT_EQ(recordsOf(journal(6)),
              (std::vector<Record>{{1, "tolv-1", "Show-tila päivitetty"}, {2, "tolv-1", "Show-tila päivitetty"}}));
}

TEST_F(LocalShowEngineTest, ATornJournalEndIsCutBeforeTheRepairRecord) {
    for (const std::int64_t revision : {1, 2, 3}) ASSERT_TRUE(apply(envelope(revision), 5).accepted);
    // What a power cut can leave: the last record's end never reached the disk.
    fs::resize_file(journalFile(5), fs::file_size(journalFile(5)) - 40);

    // A fresh store and engine read the damaged journal when they start.
    LocalShowEngine restarted{std::make_shared<OfflineShowStore>(pool.get_executor(), root)};
    ASSERT_TRUE(awaitResult(restarted.apply(envelope(4), 5)).accepted);
    std::vector<std::int64_t> revisions;
    for (const auto& line : journal(5)) {
        try {
            revisions.push_back(decodeJson<ShowJournalEntry>(line).revision);
        } catch (const DecodingError&) {
            ADD_FAILURE() << "an unreadable line of " << line.size() << " bytes";
        }
    }
    // Every line decodes, so the torn third record was cut off and written again before revision
    // 4.
    EXPECT_EQ(revisions, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(LocalShowEngineTest, TwoEnvelopesAtOnceApplyOneAfterTheOther) {
    ASSERT_TRUE(apply(envelope(4), 2).accepted);
    const auto callers = asio::make_strand(pool.get_executor());
    // Both applies start on one strand before either finishes; they still get engine revisions 2
    // and 3 in order, with three journal lines in all.
    auto fifth = asio::co_spawn(callers, engine.apply(envelope(5), 2), asio::use_future);
    auto sixth = asio::co_spawn(callers, engine.apply(envelope(6), 2), asio::use_future);
    const auto first = fifth.get();
    const auto second = sixth.get();
    EXPECT_TRUE(first.accepted);
    EXPECT_TRUE(second.accepted);
    EXPECT_EQ(first.state.revision, 2);
    EXPECT_EQ(second.state.revision, 3);
    EXPECT_EQ(awaitResult(engine.state(2)).state.revision, 3);
    EXPECT_EQ(journal(2).size(), 3u);
}

// A clock that holds the first envelope inside its merge until the test lets it go.
class HeldClock {
public:
    // Only the first call signals entry and blocks until release; later calls return the current
    // time at once.
    Time operator()() {
        if (calls_.fetch_add(1) == 0) {
            entered_.set_value();
            release_.wait();
        }
        return currentTime();
    }
    void waitUntilHeld() { entered_.get_future().wait(); }
    void release() { releasePromise_.set_value(); }
    int calls() const { return calls_.load(); }

private:
    std::atomic<int> calls_{0};
    std::promise<void> entered_;
    std::promise<void> releasePromise_;
    // release_ is built from releasePromise_, so releasePromise_ must stay declared before it.
    std::shared_future<void> release_{releasePromise_.get_future().share()};
};

TEST_F(LocalShowEngineTest, ReadingTheStateDoesNotWaitForAnEnvelopeInProgress) {
    HeldClock clock;
    LocalShowEngine held{store, [&] { return clock(); }};
    const auto callers = asio::make_strand(pool.get_executor());
    auto fifth = asio::co_spawn(callers, held.apply(envelope(5), 2), asio::use_future);
    clock.waitUntilHeld();
    auto sixth = asio::co_spawn(callers, held.apply(envelope(6), 2), asio::use_future);

    // The state read must answer within 5 s while the first apply is held; nothing is saved yet,
    // so it returns the initial state.
    auto during = asio::co_spawn(callers, held.state(2), asio::use_future);
    const bool answered = during.wait_for(5s) == std::future_status::ready;
    // The second envelope must not have begun its merge while the first one is inside its own.
    std::this_thread::sleep_for(50ms);
    const int callsWhileHeld = clock.calls();
    clock.release();

    ASSERT_TRUE(answered);
    EXPECT_EQ(during.get().state, LiveShowState::initial);
    // A single clock call while the first apply is held shows that the sixth envelope waited.
    EXPECT_EQ(callsWhileHeld, 1);
    EXPECT_TRUE(fifth.get().accepted);
    EXPECT_TRUE(sixth.get().accepted);
    // Both envelopes were applied, taking the engine revision from 0 to 2.
    EXPECT_EQ(awaitResult(held.state(2)).state.revision, 2);
}

// Given a thread of its own, the engine stores a peer's state while every worker of the store's
// pool is taken by other work.
TEST_F(LocalShowEngineTest, AnEngineOnItsOwnExecutorAppliesWhileThePoolIsBusy) {
    asio::thread_pool own{1};
    LocalShowEngine separate{store, currentTime, own.get_executor()};
    std::promise<void> release;
    const auto gate = release.get_future().share();
    std::atomic<int> held{0};
    // Each posted task blocks on the gate and holds one of the store pool's workers; the loop
    // below waits until both are running.
    for (int i = 0; i < 2; ++i) {
        asio::post(pool, [gate, &held] {
            ++held;
            gate.wait();
        });
    }
    while (held < 2) std::this_thread::yield();

    auto applied = asio::co_spawn(own, separate.apply(envelope(1), 1), asio::use_future);
    const bool done = applied.wait_for(5s) == std::future_status::ready;
    // The gate is opened before the assertion, so a timeout cannot leave the pool's workers stuck.
    release.set_value();
    ASSERT_TRUE(done);
    EXPECT_TRUE(applied.get().accepted);
    own.join();
}

} // namespace
} // namespace vorne
