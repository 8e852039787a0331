#pragma once

#include "lanagent/LANShowAgent.hpp"
#include "model/ShowAuthority.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vorne {

// Where an accepted show state goes as soon as the engine has stored it: to the link running now,
// when the state's show is the one selected now. Relaying from wherever the engine's verdict lands
// keeps the peers from waiting for the window's thread; the live show pipeline's owner keeps the
// running link and the selection up to date from its own thread. Every operation may be called from any
// thread.
class AcceptedStateRelay {
public:
    // `agent` is the link running now, started from a live state of revision `startedFromRevision`.
    // A newer state of its show that was relayed before it ran (to the link it replaced, or to none)
    // is handed to it at once, so a restarted link serves the newest accepted state.
    void attach(std::shared_ptr<LANShowAgent> agent, std::int64_t startedFromRevision);
    void detach();

    void select(std::optional<std::int64_t> showID);

    // Publishes `envelope`, as its peer sent it, through the running link when `showID` is selected;
    // `revision` is the local revision the engine stored it as. Calls made in order publish in order.
    // Returns whether the show was selected.
    bool relay(std::int64_t showID, const ShowStateEnvelope& envelope, std::int64_t revision);

private:
    struct Relayed {
        std::int64_t showID;
        std::int64_t revision;
        ShowStateEnvelope envelope;
    };

    std::mutex mutex_;
    // Weak: the agent's own envelope handler holds this relay.
    std::weak_ptr<LANShowAgent> agent_;
    std::optional<std::int64_t> selectedShowID_;
    std::optional<Relayed> newest_;
};

} // namespace vorne
