#pragma once

#include "lanagent/AcceptedStateRelay.hpp"
#include "lanagent/LANShowAgent.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/ShowAuthority.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vorne {

// The way of a "show.state" that a peer sends to the running link: through the engine, which stores
// it, to the sender's "show.ack", then to the link's other peers, and last to the window.
//
// Each envelope is one task on a strand of the link's executor, so acknowledgements and relays go
// out in the order the engine finished the envelopes, and none of them waits for the window's
// thread: the window hears of an accepted state (or of a failed store) afterwards, on its own
// executor. The link may be restarted meanwhile; the newest relayed state is handed to the next
// link that is attached.
//
// Every operation may be called from any thread; the window's callbacks run on `windowExecutor`.
class LiveShowPipeline {
public:
    // An accepted state of `showID`, stored and relayed; `envelope` as its peer sent it.
    using Accepted =
        std::function<void(std::int64_t showID, const ShowStateEnvelope& envelope, const LiveShowState& state)>;
    // The engine could not store an envelope, for this reason; the peer was refused.
    using Failed = std::function<void(std::exception_ptr failure)>;

    LiveShowPipeline(std::shared_ptr<LocalShowEngine> engine, asio::any_io_executor linkExecutor,
                     asio::any_io_executor windowExecutor, Accepted onAccepted, Failed onFailed);

    // The envelope handler of a link for `showID`.
    LANShowAgent::EnvelopeHandler envelopeHandler(std::int64_t showID) const;

    // The link running now, started from a live state of revision `startedFromRevision`; see
    // AcceptedStateRelay::attach.
    void attach(const std::shared_ptr<LANShowAgent>& agent, std::int64_t startedFromRevision);
    void detach();

    // Only states of the selected show go on to the peers and the window.
    void select(std::optional<std::int64_t> showID);

    // For a restart of the link: from now on envelopes are held instead of applied, and this returns
    // once every envelope already under way has been stored, acknowledged and relayed. What the
    // engine holds then is final until release().
    asio::awaitable<void> settle();
    // Refuses the envelopes held so far, telling their senders that `standingRevision` stands; with
    // `lift`, envelopes are applied again from now on.
    asio::awaitable<void> release(std::int64_t standingRevision, bool lift);

private:
    struct Parts;

    // One envelope's way, from the engine to the window.
    static asio::awaitable<void> carry(std::shared_ptr<Parts> parts, std::int64_t showID, ShowStateEnvelope envelope,
                                       ShowStateReply reply);
    static asio::awaitable<void> settleOnStrand(std::shared_ptr<Parts> parts);

    std::shared_ptr<Parts> parts_;
};

} // namespace vorne
