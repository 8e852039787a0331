#pragma once

#include "support/InstanceLock.hpp"

#include <QPointer>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

class QLocalServer;
class QWindow;

namespace vorne {

// One instance of the program per user. The first start holds the lock in the user's runtime
// folder and answers raise requests on a local socket beside it; a later start asks it to show its
// window and leaves without touching anything else. Where no runtime folder can be had, every start
// is the first (unguarded) and runs as before.
class SingleInstance {
public:
    enum class Role { first, later, unguarded };

    // A later start waits this long for the first to take its request: the first listens only once
    // its window has loaded.
    static constexpr std::chrono::milliseconds defaultRaiseWait{2500};

    // Takes the lock in `folder` (none: unguarded).
    explicit SingleInstance(const std::optional<std::filesystem::path>& folder);
    ~SingleInstance();

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const;

    // First start: from now on each raise request shows `window` unminimized, raised and active.
    // Needs the application object and its event loop. False when the socket cannot be opened.
    bool answerRaiseRequests(QWindow& window);

    // Later start: asks the first to raise its window; true once it has. Blocks for at most `wait`;
    // needs no display and no event loop.
    bool askToRaise(std::chrono::milliseconds wait = defaultRaiseWait) const;

private:
    std::optional<std::filesystem::path> socket_;
    std::unique_ptr<InstanceLock> lock_;
    // A child of the application object, which ends before this object in a real run.
    QPointer<QLocalServer> server_;
};

} // namespace vorne
