#pragma once

#include <filesystem>

namespace vorne {

// An exclusive lock on one file, held for the life of this object (flock, taken without waiting).
// The kernel lets it go when its process ends in any way, so a holder that crashed never blocks the
// next start. The lock belongs to this object's own open file, so a second lock on the same file
// in the same process is refused like another process's.
class InstanceLock {
public:
    enum class State {
        held,
        // Another process, or another lock object, holds it.
        heldElsewhere,
        // The file cannot be opened or locked at all.
        unavailable,
    };

    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const noexcept { return state_; }

private:
    int descriptor_ = -1;
    State state_ = State::unavailable;
};

} // namespace vorne
