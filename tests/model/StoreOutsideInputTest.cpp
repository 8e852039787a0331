// What a neighbour may put into the store's folders: FIFOs, links, huge or damaged files, files
// edited behind the store's back. Whatever lies there, every operation answers at once, reads no
// more than a file of ours can hold, and tells what it found.
#include "StoreFixtures.hpp"
#include "common/Fifo.hpp"
#include "common/ProcessGauges.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorne {
namespace {

using testing::awaitResult;
using testing::bundleFor;
using testing::bytesRead;
using testing::entriesOf;
using testing::FifoPartner;
using testing::readText;
using testing::within;
using testing::writeText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreOutsideInputTest : public ::testing::Test, public testing::StoreFixture {
protected:
    void SetUp() override {
        awaitResult(store->loadBundles());
        for (const std::int64_t id : {5, 9})
            awaitResult(store->saveBundle(bundleFor(id, "2026-05-0" + std::to_string(id))));
    }

    void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }
};

constexpr const char* notAFileWords = "ei ole tavallinen tiedosto";
constexpr const char* tooLargeWords = "liian suuri";

TEST_F(StoreOutsideInputTest, AFifoInAStoreFolderIsAnsweredAtOnce) {
    // As a live state: that one read fails in Finnish, and the rest of the store goes on.
    const auto stateFifo = stateFile(77);
    makeFifo(stateFifo);
    FifoPartner stateReader{stateFifo};
    const auto state = within([&] { awaitResult(store->loadLiveState(77)); }, &stateReader);
    EXPECT_TRUE(state.inTime) << "the live state's read waited for a writer";
    EXPECT_NE(state.failure.find(notAFileWords), std::string::npos) << state.failure;
    EXPECT_TRUE(fs::is_fifo(stateFifo)) << "the FIFO is no file of the store's to move";

    // Among the packages: the listing leaves it out, and asking for it alone fails in Finnish.
    makeFifo(root / "show-bundles" / "zz.json");
    FifoPartner listingReader{root / "show-bundles" / "zz.json"};
    std::size_t listed = 0;
    const auto listing = within([&] { listed = awaitResult(store->packageManifests()).size(); }, &listingReader);
    EXPECT_TRUE(listing.inTime) << "the listing waited for a writer";
    EXPECT_EQ(listing.failure, "");
    EXPECT_EQ(listed, 2u);
    EXPECT_TRUE(within([&] { awaitResult(store->packageIndex()); }, &listingReader).inTime);
    makeFifo(bundleFile(66));
    FifoPartner packageReader{bundleFile(66)};
    const auto package = within([&] { awaitResult(store->compactBundle(66)); }, &packageReader);
    EXPECT_TRUE(package.inTime) << "the package's read waited for a writer";
    EXPECT_NE(package.failure.find(notAFileWords), std::string::npos) << package.failure;

    // As a journal: the reader and the appender both refuse it.
    makeFifo(journalFile(5));
    FifoPartner journalPartner{journalFile(5)};
    const auto last = within([&] { awaitResult(store->lastJournalEntry(5)); }, &journalPartner);
    EXPECT_TRUE(last.inTime) << "the journal's reader waited for a writer";
    EXPECT_NE(last.failure.find(notAFileWords), std::string::npos) << last.failure;
    FifoPartner appendPartner{journalFile(5)};
    const auto append = within([&] { awaitResult(store->append({}, 5)); }, &appendPartner);
    EXPECT_TRUE(append.inTime) << "the append waited for a reader";
    EXPECT_NE(append.failure.find(notAFileWords), std::string::npos) << append.failure;

    // In place of the live state's hidden spare: the next write goes to a file of its own.
    LiveShowState written;
    for (std::int64_t revision = 1; revision <= 2; ++revision) {
        written.revision = revision;
        awaitResult(store->saveLiveState(written, 5));
    }
    fs::path spare;
    for (const auto& name : entriesOf(root / "live-state")) {
        if (name.rfind(".show-5.json.tmp-", 0) == 0) spare = root / "live-state" / name;
    }
    ASSERT_FALSE(spare.empty());
    fs::remove(spare);
    makeFifo(spare);
    written.revision = 3;
    FifoPartner spareReader{spare};
    const auto third = within([&] { awaitResult(store->saveLiveState(written, 5)); }, &spareReader);
    EXPECT_TRUE(third.inTime) << "the spare's refill waited for a reader";
    EXPECT_EQ(third.failure, "");
    EXPECT_EQ(awaitResult(store->loadLiveState(5)).revision, 3);
}

TEST_F(StoreOutsideInputTest, ALinkInsideAStoreFolderIsNotFollowed) {
    // Links to files that would read well, were they followed.
    const auto elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    writeText(elsewhere / "package.json", writeSortedPretty(toJson(bundleFor(66, "2026-06-06"))));
    LiveShowState foreign;
    foreign.revision = 99;
    writeText(elsewhere / "state.json", writeSortedPretty(toJson(foreign)));
    fs::create_symlink(elsewhere / "package.json", bundleFile(66));
    fs::create_symlink(elsewhere / "state.json", stateFile(66));
    fs::create_symlink(elsewhere / "package.json", root / "show-bundles" / "zz.json");

    EXPECT_EQ(awaitResult(store->packageManifests()).size(), 2u);
    const auto package = within([&] { awaitResult(store->loadBundle(66)); });
    EXPECT_NE(package.failure.find(notAFileWords), std::string::npos) << package.failure;
    const auto state = within([&] { awaitResult(store->loadLiveState(66)); });
    EXPECT_NE(state.failure.find(notAFileWords), std::string::npos) << state.failure;
    EXPECT_TRUE(fs::is_symlink(stateFile(66)));
    EXPECT_EQ(readText(elsewhere / "state.json"), writeSortedPretty(toJson(foreign)));

    // The root and its folders themselves may well be links.
    const auto linkedRoot = scratch / "linked-root";
    fs::create_directories(scratch / "real-bundles");
    fs::create_directories(linkedRoot);
    fs::create_symlink(scratch / "real-bundles", linkedRoot / "show-bundles");
    fs::create_symlink(linkedRoot, scratch / "root-link");
    OfflineShowStore linked{pool.get_executor(), scratch / "root-link"};
    awaitResult(linked.saveBundle(bundleFor(3, "2026-03-03")));
    EXPECT_EQ(awaitResult(linked.packageManifests()).size(), 1u);
    EXPECT_EQ(awaitResult(linked.loadBundle(3)).show.id, 3);
    EXPECT_TRUE(fs::exists(scratch / "real-bundles" / "show-3.json"));
}

TEST_F(StoreOutsideInputTest, AFileTooLargeForItsKindIsRefusedUnreadAndABadOneIsReadOnce) {
    // Sparse: no disk blocks, only a size beyond what the store would ever write.
    const auto makeSparse = [](const fs::path& file, std::uintmax_t size) {
        { std::ofstream{file}; }
        fs::resize_file(file, size);
    };
    makeSparse(bundleFile(66), (std::uintmax_t{64} << 20) + 1);
    auto before = bytesRead();
    const auto single = within([&] { awaitResult(store->loadBundle(66)); });
    EXPECT_NE(single.failure.find(tooLargeWords), std::string::npos) << single.failure;
    // The listing sets it aside unread.
    EXPECT_EQ(within([&] { awaitResult(store->packageIndex()); }).failure, "");
    EXPECT_LT(bytesRead() - before, std::uint64_t{1} << 20) << "the package over 64 MiB was read";
    EXPECT_FALSE(fs::exists(bundleFile(66)));
    fs::remove(root / "show-bundles" / "show-66.json.broken");

    makeSparse(stateFile(66), (std::uintmax_t{1} << 20) + 1);
    before = bytesRead();
    EXPECT_EQ(within([&] { awaitResult(store->loadLiveState(66)); }).failure, "");
    EXPECT_LT(bytesRead() - before, std::uint64_t{1} << 20) << "the live state over 1 MiB was read";

    // An undecodable package is read once when opened; the single read then answers from what it
    // found, until the file changes.
    const std::string bad = std::string(8 << 20, ' ') + "x";
    writeText(bundleFile(67), bad);
    EXPECT_NE(within([&] { awaitResult(store->loadBundle(67)); }).failure, "");
    before = bytesRead();
    for (int time = 0; time < 3; ++time) {
        EXPECT_NE(within([&] { awaitResult(store->loadBundle(67)); }).failure, "");
        EXPECT_NE(within([&] { awaitResult(store->compactBundle(67)); }).failure, "");
    }
    EXPECT_LT(bytesRead() - before, std::uint64_t{1} << 20) << "the undecodable package was read again";
    writeText(bundleFile(67), writeSortedPretty(toJson(bundleFor(67, "2026-06-07"))));
    EXPECT_EQ(awaitResult(store->packageManifests()).size(), 3u);
}

TEST_F(StoreOutsideInputTest, ADamagedLiveStateIsSetAsideAndTheShowGoesOn) {
    LiveShowState stored;
    stored.revision = 7;
    awaitResult(store->saveLiveState(stored, 5));
    const auto whole = readText(stateFile(5));
    const auto broken = root / "live-state" / "show-5.json.broken";

    const std::string damaged[] = {whole.substr(0, whole.size() / 2), "[1, 2", R"({"revision": "3"})"};
    for (const auto& bytes : damaged) {
        writeText(stateFile(5), bytes);
        const auto reading = within([&] { EXPECT_EQ(awaitResult(store->loadLiveState(5)), LiveShowState::initial); });
        EXPECT_EQ(reading.failure, "") << bytes;
        // One copy, the latest.
        EXPECT_EQ(readText(broken), bytes);
        EXPECT_FALSE(fs::exists(stateFile(5)));
    }
    // The show goes on from the initial state.
    stored.revision = 1;
    awaitResult(store->saveLiveState(stored, 5));
    EXPECT_EQ(awaitResult(store->loadLiveState(5)).revision, 1);
    EXPECT_EQ(readText(broken), damaged[2]);
}

void setModified(const fs::path& file, const timespec& modified) {
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec modifiedOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mtim;
}

// The bytes of `text` with `from` replaced by `to` of the same length.
std::string sameSize(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST_F(StoreOutsideInputTest, AnEditThatKeepsTheSizeAndTheTimeIsSeen) {
    auto bundle = bundleFor(5, "2026-05-05");
    bundle.show.title = "Kiertue";
    awaitResult(store->saveBundle(bundle));
    // Show 9's package has a second name in another folder, of whose changes the store hears nothing.
    const auto elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_hard_link(bundleFile(9), elsewhere / "linked.json");
    ASSERT_NE(awaitResult(store->packageIndex())->find("\"Kiertue\""), std::string::npos);
    ASSERT_NE(awaitResult(store->compactBundle(5))->find("\"Kiertue\""), std::string::npos);

    // As `cp -p` or `rsync -t --inplace` leave it: the same inode and size, the time put back. The
    // change time moves on only with the clock's tick, so the edit comes a tick after the read.
    std::this_thread::sleep_for(20ms);
    const auto modified = modifiedOf(bundleFile(5));
    {
        std::fstream file(bundleFile(5), std::ios::in | std::ios::out | std::ios::binary);
        file << sameSize(readText(bundleFile(5)), "\"Kiertue\"", "\"Kiertuu\"");
    }
    setModified(bundleFile(5), modified);
    const auto kept = store->keptCompactBundle(5);
    EXPECT_TRUE(kept == nullptr || kept->find("\"Kiertuu\"") != std::string::npos);
    EXPECT_NE(awaitResult(store->compactBundle(5))->find("\"Kiertuu\""), std::string::npos);
    EXPECT_EQ(awaitResult(store->loadBundle(5)).show.title, "Kiertuu");
    EXPECT_NE(awaitResult(store->packageIndex())->find("\"Kiertuu\""), std::string::npos);

    // An edit through the other name, the time put back too.
    const auto title = awaitResult(store->loadBundle(9)).show.title;
    const std::string other(title.size(), 'X');
    std::this_thread::sleep_for(20ms);
    const auto linkedModified = modifiedOf(elsewhere / "linked.json");
    {
        std::fstream file(elsewhere / "linked.json", std::ios::in | std::ios::out | std::ios::binary);
        file << sameSize(readText(elsewhere / "linked.json"), "\"" + title + "\"", "\"" + other + "\"");
    }
    setModified(elsewhere / "linked.json", linkedModified);
    const auto index = store->keptPackageIndex();
    EXPECT_TRUE(index == nullptr || index->find(other) != std::string::npos);
    EXPECT_NE(awaitResult(store->packageIndex())->find(other), std::string::npos);
    EXPECT_NE(awaitResult(store->compactBundle(9))->find(other), std::string::npos);
}

TEST_F(StoreOutsideInputTest, TheSparesGoWhenTheStoreIsShutDown) {
    LiveShowState state;
    for (const std::int64_t show : {5, 6}) {
        for (std::int64_t revision = 1; revision <= 3; ++revision) {
            state.revision = revision;
            awaitResult(store->saveLiveState(state, show));
        }
    }
    const auto hidden = [&] {
        std::size_t count = 0;
        for (const auto& name : entriesOf(root / "live-state")) count += name.front() == '.';
        return count;
    };
    ASSERT_EQ(hidden(), 2u) << "each live state keeps a spare while the store runs";
    store.reset();
    EXPECT_EQ(hidden(), 0u);
    EXPECT_EQ(entriesOf(root / "live-state"), (std::set<std::string>{"show-5.json", "show-6.json"}));
}

} // namespace
} // namespace vorne
