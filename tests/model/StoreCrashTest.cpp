#include "StoreFixtures.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorne {
namespace {

using testing::readText;
namespace fs = std::filesystem;

constexpr std::int64_t showCount = 3;

// Runs in the child until it is killed: replaces packages and live states of a few shows over and
// over, in sizes that vary so the kills land at different points of a write, and appends journal
// records to a journal of its own. A byte on `progress` marks each finished round.
[[noreturn]] void keepWriting(const fs::path& root, std::int64_t journalShow, std::uint32_t seed, int progress) {
    try {
        asio::io_context io;
        OfflineShowStore store{io.get_executor(), root};
        auto files = store.blocking();
        std::mt19937 random{seed};
        for (std::int64_t i = 1;; ++i) {
            for (int record = 0; record < 3; ++record) {
                files.append({Uuid::random(), currentTime(), "show.state", i, "tolv-1", "Kappale valittu · playing"},
                             journalShow);
            }

            const std::int64_t show = 1 + i % showCount;
            auto bundle = testing::bundleFor(show, "2026-05-0" + std::to_string(show));
            bundle.setlists[0].songs.resize(20 + random() % 100, VorneSong{"sx", "Pitkä kappale", "", "3:00"});
            files.saveBundle(bundle);

            LiveShowState state;
            state.revision = i;
            state.sourceDeviceID = "tolv-1";
            state.selectedSongID = std::string(1 + random() % 5000, 's');
            files.saveLiveState(state, show);
            const char mark = '.';
            (void)!::write(progress, &mark, 1);
        }
    } catch (...) {
        ::_exit(3);
    }
}

std::size_t temporariesIn(const fs::path& folder) {
    std::size_t count = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with('.')) continue;
        EXPECT_NE(name.find(".json.tmp-"), std::string::npos) << name;
        ++count;
    }
    return count;
}

TEST(StoreCrash, FilesStayWholeWhenTheWriterIsKilledAtAnyMoment) {
    testing::ScratchFolder scratch;
    const auto root = scratch / "root";
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random{seed};

    constexpr int rounds = 50;
    std::size_t records = 0;
    std::size_t temporaries = 0;
    std::size_t packagesSeen = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int64_t journalShow = 1000 + round;
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(progress[1], F_SETFL, O_NONBLOCK), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) keepWriting(root, journalShow, seed + static_cast<std::uint32_t>(round), progress[1]);
        ::close(progress[1]);

        // Once the writer has gone round once, any moment is as good as another, however fast the
        // build runs it.
        pollfd firstRound{progress[0], POLLIN, 0};
        const bool wrote = ::poll(&firstRound, 1, 20000) == 1;
        ::close(progress[0]);
        std::this_thread::sleep_for(std::chrono::microseconds{random() % 20000});
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
        ASSERT_TRUE(wrote) << "the writer never finished a round";

        asio::io_context io;
        OfflineShowStore checker{io.get_executor(), root};
        std::vector<OfflineShowBundle> bundles;
        ASSERT_NO_THROW(bundles = checker.blocking().loadBundles());
        packagesSeen += bundles.size();
        for (const auto& bundle : bundles) EXPECT_TRUE(bundle.show.id >= 1 && bundle.show.id <= showCount);
        for (std::int64_t show = 1; show <= showCount; ++show) {
            EXPECT_NO_THROW((void)checker.blocking().loadLiveState(show));
        }
        temporaries = temporariesIn(root / "show-bundles") + temporariesIn(root / "live-state");

        const auto journal = root / "journals" / ("show-" + std::to_string(journalShow) + ".ndjson");
        if (!fs::exists(journal)) continue;
        const auto text = readText(journal);
        // Only what follows the last line feed may be an unfinished record.
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            const auto line = text.substr(start, end - start);
            EXPECT_NO_THROW((void)decodeJson<ShowJournalEntry>(line)) << line;
            ++records;
            start = end + 1;
        }
    }
    // The writers got far enough for the kills to mean something.
    EXPECT_GT(packagesSeen, 0u);
    EXPECT_GT(records, static_cast<std::size_t>(rounds));
    // Each writer clears what those before it left, so only the last few writers' can remain.
    EXPECT_LE(temporaries, 4u);
    std::cout << "[          ] " << records << " journal records, " << temporaries << " leftover temporary files over "
              << rounds << " kills\n";
}

} // namespace
} // namespace vorne
