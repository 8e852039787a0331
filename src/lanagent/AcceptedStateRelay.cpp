/*
 * Implements the relay under one mutex, so each call sees a consistent link, selection and newest
 * relayed state.
 */
#include "lanagent/AcceptedStateRelay.hpp"

#include <utility>

namespace vorne {

void AcceptedStateRelay::attach(std::shared_ptr<LANShowAgent> agent, std::int64_t startedFromRevision) {
    std::lock_guard lock{mutex_};
    agent_ = agent;
    // Only a newer state of the link's own show is handed over: started from revision 7, a relayed
    // revision 9 is published, revision 7 is not.
    if (agent && newest_ && newest_->showID == agent->showID() && newest_->revision > startedFromRevision) {
        agent->publishAccepted(newest_->envelope);
    }
}

void AcceptedStateRelay::detach() {
    std::lock_guard lock{mutex_};
    agent_.reset();
}

void AcceptedStateRelay::select(std::optional<std::int64_t> showID) {
    std::lock_guard lock{mutex_};
    selectedShowID_ = showID;
}

bool AcceptedStateRelay::relay(std::int64_t showID, const ShowStateEnvelope& envelope, std::int64_t revision) {
    std::lock_guard lock{mutex_};
    if (selectedShowID_ != showID) return false;
    // Kept even with no link attached, so a link attached later catches up.
    newest_ = Relayed{showID, revision, envelope};
    // Posting under the lock keeps the agent's queue in the order of the calls.
    if (const auto agent = agent_.lock()) agent->publishAccepted(envelope);
    return true;
}

} // namespace vorne
