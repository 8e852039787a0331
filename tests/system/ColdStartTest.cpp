/*
 * Checks the program's first seconds with an empty store, twice: once as a separate process
 * started through QProcess, and once inside the test process through the fixture's launch. Both
 * parts use the shared healthAnswered poll to time the first 200 from /health against a one-second
 * bound. The in-process part then reads the window's items to see the sign-in page. It also
 * follows the status card while a FakeMixingStation is created and then destroyed. A second test
 * starts the program with a lowered soft open-file limit and reads the running child's limit back
 * with prlimit.
 */
#include "SystemFixture.hpp"

#include "fakes/MixingStation/FakeMixingStation.hpp"

#include <QProcess>

#include <sys/resource.h>

namespace vorne::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Polls "/health" until it answers 200 or `within` passed; the time of the first 200 from `since`.
std::optional<std::chrono::milliseconds> healthAnswered(Clock::time_point since, std::chrono::milliseconds within,
                                                        const std::function<fakes::HttpReply()>& ask) {
    // Elapsed time is measured from `since`, not from the first call, so the time spent before
    // polling began (process start, waitForStarted) counts against `within`.
    while (Clock::now() - since < within) {
        // A fresh default reply each round, so a throw from ask leaves the default rather than the
        // previous round's reply, and the loop retries.
        fakes::HttpReply reply;
        try {
            reply = ask();
        } catch (const std::exception&) {
            // Not listening yet.
        }
        // The duration is taken after the reply arrived, so it includes that last request's round
        // trip.
        if (reply.status == 200) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
        // Each round sleeps at least 20 ms, so a 5 s window allows roughly 250 tries at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

class ColdStartTest : public SystemFixture {};

TEST_F(ColdStartTest, TheProgramAnswersHealthAtOnceShowsSignInAndFollowsMixingStation) {
    // The program itself, with nothing stored.
    QProcess program;
    program.setProgram(VORNE_EXECUTABLE);
    // Taken before start so the one-second bound covers the whole launch, process creation
    // included.
    const auto started = Clock::now();
    program.start();
    ASSERT_TRUE(program.waitForStarted(5000)) << program.errorString().toStdString();
    const auto answered = healthAnswered(started, std::chrono::seconds(5),
                                         [] { return fakes::sendRequest(kBravikCloudAgentPort, "GET", "/health"); });
    ASSERT_TRUE(answered) << "the program's local API never answered /health";
    EXPECT_LT(answered->count(), 1000) << "the first /health answer came " << answered->count() << " ms after launch";
    // A second request, because the poll kept only the time and not the reply body.
    const auto health = fakes::sendRequest(kBravikCloudAgentPort, "GET", "/health");
    EXPECT_EQ(health.json()["ok"], true) << health.body;
    program.terminate();
    // terminate sends SIGTERM; the checks below demand a normal exit with code 0, not a crash or
    // kill.
    ASSERT_TRUE(program.waitForFinished(10000)) << "the program did not quit on SIGTERM";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // Checked only after the process has exited, so writes made on the shutdown path count too.
    EXPECT_TRUE(storeSnapshot().empty()) << "a cold start with nothing to do wrote into the store";

    // The same start in this process, where the window can be read.
    const auto launched = Clock::now();
    // The subprocess has already been waited for, so the in-process program does not compete with
    // it for the local API port.
    launch();
    // The same poll as above, run through whilePumping now that the program lives in this process.
    const auto inProcess = whilePumping([&] {
        return healthAnswered(launched, std::chrono::seconds(5),
                              [] { return fakes::sendRequest(kBravikCloudAgentPort, "GET", "/health"); });
    });
    ASSERT_TRUE(inProcess);
    EXPECT_LT(inProcess->count(), 1000);
    ASSERT_TRUE(processUntil([&] { return find("signInView") != nullptr; })) << "the sign-in page never showed";
    EXPECT_EQ(model->accessState(), VORNEAccessState::signedOut);
    EXPECT_NE(find("usernameField"), nullptr);
    EXPECT_NE(find("signInButton"), nullptr);

    // Mixing Station: nothing there, then the fake comes up, then goes away. One poll is a second
    // here; the waits leave room for a loaded machine.
    const int onePoll = 1000 + 4000;
    QQuickItem* card = find("mixingStationStatus");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(processUntil([&] { return showsText("MIXING STATION · EI LÖYDY", card); }, onePoll))
        << visibleTexts(card).join(" | ").toStdString();
    {
        // The fake lives only for this block; its destruction at the closing brace is what the
        // last wait expects the card to notice.
        FakeMixingStation station(mixingStationRESTPort);
        EXPECT_TRUE(processUntil([&] { return showsText("MIXING STATION · YHDISTETTY", card); }, onePoll))
            << visibleTexts(card).join(" | ").toStdString();
        EXPECT_TRUE(visibleTexts(card).join(" ").contains("127.0.0.1:8080"))
            << visibleTexts(card).join(" | ").toStdString();
    }
    EXPECT_TRUE(processUntil([&] { return showsText("MIXING STATION · EI LÖYDY", card); }, onePoll))
        << visibleTexts(card).join(" | ").toStdString();
}

// The low soft limit is set only in the child; the test then reads the child's limits from outside
// by its pid.
TEST_F(ColdStartTest, TheProgramStartsWithItsOpenFileLimitRaisedToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr rlim_t low = 64;
    // With a hard limit of 64 or less, the lowered soft limit would already equal the ceiling, and
    // a raise could not be told apart from no change.
    if (own.rlim_max <= low) GTEST_SKIP() << "the hard limit leaves nothing to raise";

    QProcess program;
    program.setProgram(VORNE_EXECUTABLE);
    // Started with a soft limit far below what a window and a burst of console reads need.
    program.setChildProcessModifier([] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = low;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    const auto started = Clock::now();
    program.start();
    ASSERT_TRUE(program.waitForStarted(5000)) << program.errorString().toStdString();
    const auto answered = healthAnswered(started, std::chrono::seconds(10),
                                         [] { return fakes::sendRequest(kBravikCloudAgentPort, "GET", "/health"); });
    EXPECT_TRUE(answered) << "process state " << program.state();
    rlimit running{};
    // prlimit with a null new limit only reads the child's current limits.
    ASSERT_EQ(::prlimit(program.processId(), RLIMIT_NOFILE, nullptr, &running), 0);
    // The program must have raised its own soft limit all the way to the hard one.
    EXPECT_EQ(running.rlim_cur, running.rlim_max);
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
} // namespace vorne::testing
