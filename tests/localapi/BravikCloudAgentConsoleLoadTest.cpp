// The local API under many bus reads at once: descriptors and memory stay bounded, and a late
// console never puts one channel's value into another channel's row.
#include "localapi/LocalApiFixture.hpp"

#include "common/ProcessGauges.hpp"
#include "support/OpenFileLimit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string busTarget(int bus) { return "/v1/groups/bus-" + std::to_string(bus) + "/channels"; }

// Runs `count` requests at once, each on a thread and a connection of its own; their replies.
std::vector<fakes::HttpReply> atOnce(std::size_t count, const std::function<fakes::HttpReply(std::size_t)>& request) {
    std::vector<fakes::HttpReply> replies(count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&, i] { replies[i] = request(i); });
    for (auto& thread : threads) thread.join();
    return replies;
}

// The child's whole run: its own local API under a limit of 1,024 descriptors that it cannot raise,
// 20 bus reads (1,280 exchanges) against a console that takes datagrams and never answers, and
// "/health" while they wait. Writes "<health status> <health ms> <bus reads answered>" to `report`.
int underLowOpenFileLimit(int report) {
    const rlimit low{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    asio::thread_pool pool{4};
    ScratchFolder folder;
    auto store = std::make_shared<OfflineShowStore>(pool.get_executor(), folder.path());
    StatusRecorder statuses;
    BravikCloudAgentOptions options;
    options.connectionDeadline = 20s;
    auto server = std::make_shared<BravikCloudAgent>(store, statuses.handler(), pool.get_executor(), options);
    server->start(0);
    const auto port = statuses.waitForReady();
    if (!port) return 3;
    fakes::X32Relay silent{std::nullopt};
    const auto configured =
        fakes::sendRequest(*port, "PUT", "/v1/config", Json{{"mixerType", "x32"}, {"ipAddress", silent.host()}}.dump());
    if (configured.status != 200) return 4;

    std::atomic<int> answered{0};
    std::thread reads{[&] {
        const auto replies =
            atOnce(20, [&](std::size_t i) { return fakes::sendRequest(*port, "GET", busTarget(int(i % 16) + 1)); });
        for (const auto& reply : replies) answered += reply.status == 200 ? 1 : 0;
    }};
    // The reads are under way once the console has taken hundreds of their datagrams.
    if (!eventually([&] { return silent.received().size() >= 1000; }, 10s)) {
        reads.join();
        return 5;
    }
    const auto asked = Clock::now();
    const auto health = fakes::sendRequest(*port, "GET", "/health");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    reads.join();
    const auto line =
        std::to_string(health.status) + " " + std::to_string(took) + " " + std::to_string(answered.load());
    [[maybe_unused]] const auto written = ::write(report, line.data(), line.size());
    server->stop();
    pool.join();
    return 0;
}

TEST(ConsoleLoad, UnderALowOpenFileLimitTwentyBusReadsAgainstASilentConsoleLeaveHealthAnswering) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::_exit(underLowOpenFileLimit(report[1]));
    }
    ::close(report[1]);
    pollfd done{report[0], POLLIN, 0};
    std::string line;
    if (::poll(&done, 1, 60'000) == 1) {
        char text[128] = {};
        const auto n = ::read(report[0], text, sizeof text - 1);
        if (n > 0) line.assign(text, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    if (line.empty()) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(line.empty()) << "the child reported nothing; exit status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    int healthStatus = 0, answered = 0;
    long long healthMs = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %lld %d", &healthStatus, &healthMs, &answered), 3) << line;
    EXPECT_EQ(healthStatus, 200) << "health after " << healthMs << " ms";
    // Its own console question waits its turn behind the reads' exchanges, but not for their end.
    EXPECT_LT(healthMs, 5000);
    EXPECT_EQ(answered, 20);
    RecordProperty("healthMs", std::to_string(healthMs));
}

TEST_F(LocalApiTest, ThirtyTwoBusReadsAtOnceKeepResidentMemoryBounded) {
    raiseOpenFileLimit();
    fakes::X32Relay silent{std::nullopt};
    configureConsole(silent.host());
    ASSERT_TRUE(resetPeakResident());
    const auto before = residentBytes();
    const auto replies = atOnce(32, [&](std::size_t i) { return call("GET", busTarget(int(i % 16) + 1)); });
    const auto growth = peakGrowthSince(before);
    for (const auto& reply : replies) EXPECT_EQ(reply.status, 200);
    if (residentSizeShowsLiveMemory) {
        EXPECT_LT(growth, 64u << 20) << mebibytes(growth) << " MiB";
    }
    RecordProperty("residentGrowthMiB", std::to_string(mebibytes(growth)));
}

TEST_F(LocalApiTest, ALateConsoleChangesNoRow) {
    fakes::X32Responder console;
    for (int channel = 1; channel <= 32; ++channel) {
        char path[32];
        std::snprintf(path, sizeof path, "/ch/%02d/mix/01/", channel);
        console.setFloat(std::string{path} + "level", static_cast<float>(channel) / 64.0f);
        console.setInteger(std::string{path} + "on", channel % 2);
    }
    fakes::X32Relay relay{console.port()};
    configureConsole(relay.host());
    const auto first = call("GET", busTarget(1));
    ASSERT_EQ(first.status, 200);
    const auto rows = first.json()["channels"];
    ASSERT_EQ(rows[4]["level"], 5.0 / 64.0);

    // Every answer now comes after its exchange has given up, while later exchanges wait on
    // ports the kernel may hand out again.
    console.setReplyDelay(kExchangeTimeout + 60ms);
    int changed = 0;
    for (int round = 0; round < 10; ++round) {
        for (const auto& reply : atOnce(4, [&](std::size_t) { return call("GET", busTarget(1)); })) {
            ASSERT_EQ(reply.status, 200);
            const auto got = reply.json()["channels"];
            for (std::size_t i = 0; i < rows.size(); ++i) changed += got[i] == rows[i] ? 0 : 1;
        }
    }
    EXPECT_EQ(changed, 0) << "rows changed by late replies";
}

} // namespace
} // namespace vorne::testing
