/*
 * Checks a single-instance guard that holds a lock in a folder. The first SingleInstance on a
 * folder gets Role::first and later ones get Role::later; with no folder or a missing one the role
 * is unguarded. A later instance's askToRaise reaches the first, which answers through
 * answerRaiseRequests by raising and activating its window; the tests time the ask and check that
 * it gives up when nobody answers. askWhilePumping runs the ask on a worker thread, because the
 * answer needs this thread's event loop to run.
 */
#include "ui/SingleInstance.hpp"

#include "common/ScratchFolder.hpp"

#include <QGuiApplication>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorne {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstance::Role;

// Runs `ask` on a thread of its own while the event loop here answers it.
bool askWhilePumping(const SingleInstance& later, std::chrono::milliseconds wait) {
    // std::launch::async forces a separate thread. later and wait are captured by reference, which
    // is sound because get below waits for the thread to finish.
    auto asked = std::async(std::launch::async, [&] { return later.askToRaise(wait); });
    while (asked.wait_for(0ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // One more pass delivers anything posted just as the ask finished, such as the window raise.
    QCoreApplication::processEvents();
    return asked.get();
}

// What a crashed first start leaves beside its lock: a socket file no one listens on.
void leaveDeadSocket(const std::filesystem::path& path) {
    // Binding creates the socket file, and closing without listen leaves a file on which
    // connections are refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size minus one characters are copied, so the zero-initialised last byte stays the
    // terminator.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(SingleInstance, TheFirstStartHoldsTheFolderAndALaterOneIsToldSo) {
    testing::ScratchFolder folder;
    EXPECT_EQ(SingleInstance{std::nullopt}.role(), Role::unguarded);
    EXPECT_EQ(SingleInstance{folder / "missing"}.role(), Role::unguarded);
    {
        SingleInstance first{folder.path()};
        EXPECT_EQ(first.role(), Role::first);
        // A second guard on the same folder, while the first is alive, is told it is later; the
        // temporary is destroyed at once.
        EXPECT_EQ(SingleInstance{folder.path()}.role(), Role::later);
    }
    // Once the first guard leaves scope its lock is released, so a new one becomes first again.
    EXPECT_EQ(SingleInstance{folder.path()}.role(), Role::first) << "the lock goes with the first start";
}

TEST(SingleInstance, ALaterStartRaisesTheFirstWindow) {
    testing::ScratchFolder folder;
    // The stale socket file carries the name the guard uses, so answerRaiseRequests must cope with
    // it and still succeed.
    leaveDeadSocket(folder / "fi.velmor.vorne.socket");
    SingleInstance first{folder.path()};
    QWindow window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(first.answerRaiseRequests(window));

    // Another window has the focus and ours is minimized.
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &other; }));
    window.setWindowStates(Qt::WindowMinimized);

    const SingleInstance later{folder.path()};
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(askWhilePumping(later, SingleInstance::defaultRaiseWait));
    // The answer must come within a second, well before a timeout would end the ask.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &window; }));
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);

    // Every later start is answered, not only the first.
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &other; }));
    // A fresh later instance, built as a temporary, is answered too, so the first keeps listening
    // after one request.
    EXPECT_TRUE(askWhilePumping(SingleInstance{folder.path()}, SingleInstance::defaultRaiseWait));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &window; }));
}

TEST(SingleInstance, AFirstStartThatNeverAnswersLetsALaterOneGiveUpInTime) {
    testing::ScratchFolder folder;
    const SingleInstance first{folder.path()};
    const SingleInstance later{folder.path()};
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(later.askToRaise(300ms));
    const auto waited = std::chrono::steady_clock::now() - asked;
    // 300 ms were asked for, and 250 ms leaves slack for timer granularity; the 2 s bound shows
    // the ask does not hang.
    EXPECT_GE(waited, 250ms) << "it tried until its time ran out";
    EXPECT_LT(waited, 2s);
    // Asking from the guard that holds the lock finds no other instance and returns false.
    EXPECT_FALSE(first.askToRaise(300ms)) << "the first start has no one to ask";
}

} // namespace
} // namespace vorne
