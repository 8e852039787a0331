#pragma once

#include "model/OfflineShowStore.hpp"
#include "model/ShowAuthority.hpp"
#include "support/Serialized.hpp"
#include "support/Time.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vorne {

struct StateApplicationResult {
    bool accepted = false;
    // The new state when accepted, the stored one when refused.
    LiveShowState state;

    friend bool operator==(const StateApplicationResult&, const StateApplicationResult&) = default;
};

// An envelope that the merge took but the store could not write down: `stored` is the live state
// that stands, the one before it unless even putting that back failed. Its text is the cause's.
class StateNotStored : public std::runtime_error {
public:
    StateNotStored(const std::exception_ptr& cause, LiveShowState stored);

    const std::exception_ptr& cause() const noexcept { return cause_; }
    const LiveShowState& stored() const noexcept { return stored_; }

private:
    std::exception_ptr cause_;
    LiveShowState stored_;
};

// Applies incoming "show.state" envelopes to the stored live state of a show, one envelope at a
// time: the load, package check, merge, save and journal append of one envelope never interleave
// with another's, so a later envelope always starts from the state the earlier one saved.
//
// How that holds across co_await: a strand alone would not give it, since a coroutine that awaits
// the store gives the strand up and lets the next envelope begin. So `apply` awaits nothing while
// it works: once on the engine's own strand, its whole envelope is one synchronous body that calls
// the store's blocking forms. The strand keeps envelopes in order one at a time; the store's lock
// keeps each store step whole against the store's other callers (the local API, the model).
//
// The state is saved before its journal line is appended, and both are on the disk before `apply`
// returns. When the line cannot be appended, the previous state is put back, so a refused change
// leaves nothing behind. A process killed in between still leaves a state without its line: before
// the engine first writes to a show (and again after an append failed) it compares the journal's
// last record with the stored state and appends the missing one, built from that state, so the
// journal holds a line for every state that stood on disk.
//
// `state` does not go through the engine's strand, so it never waits behind an envelope in
// progress: it reads what the store holds at that moment, the state before or after that
// envelope's save.
class LocalShowEngine {
public:
    using Clock = std::function<Time()>;
    using BootClockSource = std::function<BootTime()>;

    // `clock` is the wall clock that dates states and journal lines, `bootClock` the one that leases
    // are kept on; tests may pass their own. `executor` is where envelopes are applied, the store's
    // worker pool when none: a thread of their own keeps an envelope from waiting behind other file
    // work on the pool.
    explicit LocalShowEngine(std::shared_ptr<OfflineShowStore> store, Clock clock = currentTime,
                             asio::any_io_executor executor = {}, BootClockSource bootClock = currentBootTime);

    // The stored live state of the show, `LiveShowState::initial` when it has none or when it could
    // not be read (the reading then says where the file went). A state this engine wrote carries
    // its boot-clock anchors.
    asio::awaitable<OfflineShowStore::LiveStateReading> state(std::int64_t showID);

    // A refusal is a normal result and writes nothing. A store failure travels as the store's error,
    // or as `StateNotStored` once the merge has taken the envelope.
    asio::awaitable<StateApplicationResult> apply(ShowStateEnvelope envelope, std::int64_t showID);

private:
    asio::awaitable<StateApplicationResult> applyOnStrand(ShowStateEnvelope envelope, std::int64_t showID);
    StateApplicationResult applyNow(const ShowStateEnvelope& envelope, std::int64_t showID);
    void storeMerged(OfflineShowStore::Blocking& store, const LiveShowState& stored, const LiveShowState& merged,
                     const ShowStateEnvelope& envelope, std::int64_t showID);
    void mendJournal(OfflineShowStore::Blocking& store, const LiveShowState& stored, std::int64_t showID);
    // The state read from disk, with the anchors it had when this engine wrote it.
    LiveShowState anchored(LiveShowState read, std::int64_t showID) const;
    void remember(const LiveShowState& written, std::int64_t showID);

    std::shared_ptr<OfflineShowStore> store_;
    Clock clock_;
    BootClockSource bootClock_;
    Strand strand_;
    // The last state this engine put on disk for each show: the file keeps wall-clock times only,
    // and a lease end on the wall clock moves when that clock steps.
    mutable std::mutex writtenMutex_;
    std::map<std::int64_t, LiveShowState> written_;
    // Shows whose journal is known to end with the stored state's line; touched on the strand only.
    std::set<std::int64_t> wholeJournals_;
};

} // namespace vorne
