/*
 * Runs the real executable as child processes in the fixture's temporary home; QProcess passes on
 * this process's environment, which SetUp has pointed at that home. One scenario checks that a
 * second start leaves within three seconds with code 0 and writes nothing into the home. Another
 * checks that a first start killed with SIGKILL leaves its lock file but does not block the next
 * start. A third checks that a second start raises and unminimizes a window held by a
 * SingleInstance in this process. A child counts as up once its local API answers /health.
 */
#include "SystemFixture.hpp"

#include "ui/SingleInstance.hpp"

#include <QGuiApplication>
#include <QProcess>
#include <QWindow>

#include <csignal>
#include <fstream>
#include <sstream>

namespace vorne::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every folder and file under `root` but the runtime folder, with each file's bytes and time.
std::map<fs::path, std::string> homeSnapshot(const fs::path& root, const fs::path& runtime) {
    // Each entry is keyed by its path relative to `root`. A folder records only its last write
    // time; a file records that time followed by its bytes.
    std::map<fs::path, std::string> found;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        // Skips the runtime folder and, through disable_recursion_pending, everything inside it,
        // so the instance lock there is not counted as a write.
        if (entry->path() == runtime) {
            entry.disable_recursion_pending();
            continue;
        }
        std::string seen = std::to_string(entry->last_write_time().time_since_epoch().count());
        if (entry->is_regular_file()) {
            std::ifstream in(entry->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            seen += " " + bytes.str();
        }
        found[fs::relative(entry->path(), root)] = seen;
    }
    return found;
}

class SingleInstanceTest : public SystemFixture {
protected:
    // Any exception from the request, such as a refused connection while the program is still
    // starting, counts as not healthy.
    bool healthy() {
        try {
            return fakes::sendRequest(kBravikCloudAgentPort, "GET", "/health").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The program itself, up once its local API answers.
    void startProgram(QProcess& program) {
        program.setProgram(VORNE_EXECUTABLE);
        program.start();
        ASSERT_TRUE(program.waitForStarted(5000)) << program.errorString().toStdString();
        // Polls /health every 20 ms for up to 10 s after the process has started.
        const auto deadline = Clock::now() + 10s;
        while (!healthy() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(healthy()) << "the program's local API never answered";
    }

    // A second start of the program while this thread keeps the event loop going; its time to exit.
    Clock::duration startAgain(QProcess& again) {
        again.setProgram(VORNE_EXECUTABLE);
        const auto started = Clock::now();
        again.start();
        // Pumps this thread's event loop while the child runs, so a window in this process can
        // answer its raise request; it stops after 10 s, so a hung child yields about 10 s.
        while (again.state() != QProcess::NotRunning && Clock::now() - started < 10s) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return Clock::now() - started;
    }
};

TEST_F(SingleInstanceTest, ASecondStartOfTheProgramLeavesWithinThreeSecondsHavingWrittenNothing) {
    QProcess first;
    startProgram(first);
    // The first start makes the store's folders as it restores; what it writes settles first.
    const auto restored = Clock::now() + 10s;
    // Waits for the first start to create show-bundles, as a sign that restoring has begun.
    while (!fs::exists(dataHome / "fi.velmor.vorne" / "show-bundles") && Clock::now() < restored) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(dataHome / "fi.velmor.vorne" / "show-bundles")) << "the first start never restored";
    auto before = homeSnapshot(home, runtimeDir);
    // Snapshots every 300 ms until two in a row match, for at most 5 s, so later comparisons see
    // only the second start's writes.
    for (auto settled = Clock::now() + 5s; Clock::now() < settled;) {
        std::this_thread::sleep_for(300ms);
        auto now = homeSnapshot(home, runtimeDir);
        if (now == before) break;
        before = std::move(now);
    }

    QProcess second;
    const auto took = startAgain(second);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The runtime folder is left out of both snapshots, so only writes elsewhere in the home
    // count.
    EXPECT_EQ(homeSnapshot(home, runtimeDir), before) << "the second start wrote into the home folder";
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(healthy()) << "the first start's local API still answers";

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(SingleInstanceTest, AFirstStartThatCrashedBlocksNoLaterStart) {
    QProcess crashed;
    startProgram(crashed);
    ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
    ASSERT_TRUE(crashed.waitForFinished(5000));
    // The stale lock is still there when the next start runs, so that start must succeed despite
    // it.
    EXPECT_TRUE(fs::exists(runtimeDir / "fi.velmor.vorne.lock"));

    QProcess next;
    startProgram(next);
    EXPECT_EQ(next.state(), QProcess::Running);
    next.terminate();
    ASSERT_TRUE(next.waitForFinished(10000));
    EXPECT_EQ(next.exitCode(), 0);
}

TEST_F(SingleInstanceTest, ASecondStartRaisesTheRunningWindow) {
    // The product in this process holds the instance as the program does.
    SingleInstance instance{runtimeDir};
    // This process takes the first role, so the child started below finds an instance already
    // running.
    ASSERT_EQ(instance.role(), SingleInstance::Role::first);
    launch();
    ASSERT_TRUE(instance.answerRaiseRequests(*window));
    // Another window takes focus and the main window is minimized, so only a raise request can
    // bring the main window back.
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(processUntil([&] { return QGuiApplication::focusWindow() == &other; }));
    window->setWindowStates(Qt::WindowMinimized);

    QProcess second;
    const auto took = startAgain(second);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_LT(took, 3s);
    // processUntil gets 2000 here, so the window has that long to be activated.
    EXPECT_TRUE(processUntil([&] { return QGuiApplication::focusWindow() == window; }, 2000))
        << "the running window was not activated";
    EXPECT_FALSE(window->windowStates() & Qt::WindowMinimized);
}

} // namespace
} // namespace vorne::testing
