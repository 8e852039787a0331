#include "model/LocalShowEngine.hpp"

#include "support/Outcome.hpp"
#include "support/Uuid.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace vorne {

namespace {

struct Selection {
    std::optional<std::string> setlistID;
    std::optional<std::string> songID;
};

// The selection the envelope would leave, when it changes one; nothing when it leaves it alone.
std::optional<Selection> selectionToCheck(const ShowStateDelta& delta, const LiveShowState& state) {
    if (delta.hasSetlistID) return Selection{delta.setlistID, delta.hasSongID ? delta.songID : state.selectedSongID};
    if (delta.hasSongID) return Selection{state.selectedSetlistID, delta.songID};
    return std::nullopt;
}

// Only the first setlist of an id counts: that is the one a peer sees when it looks the id up.
bool packageHolds(const OfflineShowBundle& bundle, const std::string& setlistID, const std::string& songID) {
    const auto setlist = std::find_if(bundle.setlists.begin(), bundle.setlists.end(),
                                      [&](const VorneSetlist& s) { return s.id == setlistID; });
    if (setlist == bundle.setlists.end()) return false;
    return std::any_of(setlist->songs.begin(), setlist->songs.end(),
                       [&](const VorneSong& song) { return song.id == songID; });
}

std::string summaryOf(const LiveShowState& state, std::optional<TransportState> transport) {
    std::string summary =
        state.selectedSongID && !state.selectedSongID->empty() ? "Kappale valittu" : "Show-tila päivitetty";
    if (transport) {
        summary += " \u00B7 ";
        summary += rawValue(*transport);
    }
    return summary;
}

// The record of the change that made the state: the journal holds the sender's revision, the state
// keeps it as its source revision.
bool isRecordOf(const std::optional<ShowJournalEntry>& last, const LiveShowState& stored) {
    return last && last->revision == stored.sourceRevision && last->sourceDeviceID == stored.sourceDeviceID;
}

} // namespace

StateNotStored::StateNotStored(const std::exception_ptr& cause, LiveShowState stored)
    : std::runtime_error(describe(cause)), cause_(cause), stored_(std::move(stored)) {}

LocalShowEngine::LocalShowEngine(std::shared_ptr<OfflineShowStore> store, Clock clock, asio::any_io_executor executor,
                                 BootClockSource bootClock)
    : store_(std::move(store)), clock_(std::move(clock)), bootClock_(std::move(bootClock)),
      strand_(asio::make_strand(executor ? std::move(executor) : store_->poolExecutor())) {}

asio::awaitable<OfflineShowStore::LiveStateReading> LocalShowEngine::state(std::int64_t showID) {
    // A strand of its own on the pool: the read never waits behind an envelope on the engine's.
    return runSerialized(asio::make_strand(store_->poolExecutor()), [this, showID] {
        auto reading = store_->blocking().readLiveState(showID);
        reading.state = anchored(std::move(reading.state), showID);
        return reading;
    });
}

LiveShowState LocalShowEngine::anchored(LiveShowState read, std::int64_t showID) const {
    std::lock_guard lock{writtenMutex_};
    const auto written = written_.find(showID);
    // The file holds whole seconds, so the record is known by its revision and master, not its times.
    if (written != written_.end() && written->second.revision == read.revision &&
        written->second.sourceRevision == read.sourceRevision &&
        written->second.sourceDeviceID == read.sourceDeviceID && written->second.masterEpoch == read.masterEpoch) {
        read.boot = written->second.boot;
    }
    return read;
}

void LocalShowEngine::remember(const LiveShowState& written, std::int64_t showID) {
    std::lock_guard lock{writtenMutex_};
    written_.insert_or_assign(showID, written);
}

asio::awaitable<StateApplicationResult> LocalShowEngine::apply(ShowStateEnvelope envelope, std::int64_t showID) {
    return asio::co_spawn(strand_, applyOnStrand(std::move(envelope), showID), asio::use_awaitable);
}

asio::awaitable<StateApplicationResult> LocalShowEngine::applyOnStrand(ShowStateEnvelope envelope,
                                                                       std::int64_t showID) {
    // co_spawn starts an idle strand's work inline when the caller itself runs on the worker pool,
    // which would hold the caller's own strand for the whole envelope. A fresh turn of the strand
    // leaves the caller free meanwhile.
    co_await asio::post(strand_, asio::use_awaitable);
    co_return applyNow(envelope, showID);
}

StateApplicationResult LocalShowEngine::applyNow(const ShowStateEnvelope& envelope, std::int64_t showID) {
    auto store = store_->blocking();

    if (envelope.showID && *envelope.showID != showID) return {false, store.loadLiveState(showID)};

    const LiveShowState stored = anchored(store.loadLiveState(showID), showID);
    const auto& delta = envelope.showState;

    if (const auto selection = selectionToCheck(delta, stored)) {
        if (selection->setlistID.has_value() != selection->songID.has_value()) return {false, stored};
        if (selection->setlistID &&
            !packageHolds(*store.sharedBundle(showID), *selection->setlistID, *selection->songID)) {
            return {false, stored};
        }
    }

    LiveShowState merged = stored;
    if (!merged.apply(envelope, Moment{clock_(), bootClock_()})) return {false, stored};

    storeMerged(store, stored, merged, envelope, showID);
    return {true, std::move(merged)};
}

void LocalShowEngine::storeMerged(OfflineShowStore::Blocking& store, const LiveShowState& stored,
                                  const LiveShowState& merged, const ShowStateEnvelope& envelope, std::int64_t showID) {
    try {
        mendJournal(store, stored, showID);
        store.saveLiveState(merged, showID);
    } catch (...) {
        throw StateNotStored{std::current_exception(), stored};
    }
    remember(merged, showID);
    const ShowJournalEntry entry{Uuid::random(),          clock_(),
                                 envelope.type,           envelope.revision,
                                 envelope.sourceDeviceID, summaryOf(merged, envelope.showState.transportState)};
    try {
        store.append(entry, showID);
    } catch (...) {
        wholeJournals_.erase(showID);
        const auto cause = std::current_exception();
        // A state without its record would be served, relayed to later peers and acknowledged to a
        // resend, while its sender is told it was refused.
        try {
            store.revertLiveState(stored, showID);
        } catch (...) {
            throw StateNotStored{cause, merged};
        }
        remember(stored, showID);
        throw StateNotStored{cause, stored};
    }
}

void LocalShowEngine::mendJournal(OfflineShowStore::Blocking& store, const LiveShowState& stored, std::int64_t showID) {
    if (wholeJournals_.contains(showID)) return;
    // Only a state that some peer's change made has a line to miss.
    if (stored.sourceRevision && !isRecordOf(store.lastJournalEntry(showID), stored)) {
        // The envelope itself is gone; the state tells its revision, sender and outcome.
        std::optional<TransportState> transport;
        if (stored.transportState != TransportState::unknown) transport = stored.transportState;
        store.append({Uuid::random(), clock_(), "show.state", *stored.sourceRevision, stored.sourceDeviceID,
                      summaryOf(stored, transport)},
                     showID);
    }
    wholeJournals_.insert(showID);
}

} // namespace vorne
