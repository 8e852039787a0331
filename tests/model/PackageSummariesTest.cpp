#include "StoreFixtures.hpp"
#include "common/ProcessGauges.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorne {
namespace {

using testing::awaitResult;
using testing::bundleFor;
using testing::bytesRead;
using testing::writeText;
namespace fs = std::filesystem;

class PackageSummariesTest : public ::testing::Test, public testing::StoreFixture {
protected:
    // A package of realistic weight: a few hundred songs, so reading it shows in the counters.
    static OfflineShowBundle heavyBundle(std::int64_t showID, std::string gigDate, std::string title = "Kiertue") {
        auto bundle = bundleFor(showID, std::move(gigDate));
        bundle.show.title = std::move(title);
        for (int i = 0; i < 400; ++i) {
            bundle.setlists.front().songs.push_back(
                {"s" + std::to_string(i), "Kappale " + std::to_string(i), std::string(60, 'x'), "3:30"});
        }
        return bundle;
    }

    std::vector<std::string> titlesListedByAFreshStore() {
        OfflineShowStore fresh{pool.get_executor(), root};
        std::vector<std::string> titles;
        for (const auto& manifest : awaitResult(fresh.packageManifests())) titles.push_back(manifest.title);
        return titles;
    }
};

TEST_F(PackageSummariesTest, AStartListsFromTheSummariesWithoutReadingThePackages) {
    std::vector<OfflineShowPackageManifest> expected;
    for (int id = 1; id <= 20; ++id) {
        const auto bundle = heavyBundle(id, "2026-05-" + std::string(id < 10 ? "0" : "") + std::to_string(id));
        awaitResult(store->saveBundle(bundle));
        expected.emplace_back(bundle);
    }
    std::uintmax_t packageBytes = 0;
    for (int id = 1; id <= 20; ++id) packageBytes += fs::file_size(bundleFile(id));
    EXPECT_EQ(awaitResult(store->packageManifests()), expected);
    // The first start reads each package once and writes down their summaries.
    EXPECT_EQ(titlesListedByAFreshStore().size(), 20u);

    OfflineShowStore restarted{pool.get_executor(), root};
    const auto before = bytesRead();
    const auto manifests = awaitResult(restarted.packageManifests());
    const auto read = bytesRead() - before;
    EXPECT_EQ(manifests, expected);
    EXPECT_LT(read, packageBytes / 10) << "a later start read the packages it lists";
    // Opening one decodes that one in full.
    EXPECT_EQ(awaitResult(restarted.loadBundle(7)).setlists.front().songs.size(),
              heavyBundle(7, "2026-05-07").setlists.front().songs.size());
}

TEST_F(PackageSummariesTest, ASummaryIsNeverTrustedOverItsFile) {
    struct Change {
        const char* how;
        std::function<void(PackageSummariesTest&)> make;
        std::vector<std::string> titles;
    };
    const std::vector<Change> changes{
        {"a package rewritten in place",
         [](PackageSummariesTest& t) {
             writeText(t.bundleFile(2), writeSortedPretty(toJson(heavyBundle(2, "2026-05-02", "Uusi nimi"))));
         },
         {"Kiertue", "Uusi nimi"}},
        {"a package removed", [](PackageSummariesTest& t) { fs::remove(t.bundleFile(2)); }, {"Kiertue"}},
        {"a package added behind the store's back",
         [](PackageSummariesTest& t) {
             writeText(t.bundleFile(3), writeSortedPretty(toJson(heavyBundle(3, "2026-05-03", "Lisätty"))));
         },
         {"Kiertue", "Kiertue", "Lisätty"}},
        {"a summaries file that makes no sense",
         [](PackageSummariesTest& t) { writeText(t.root / "package-summaries.json", "{\"packages\": [1, 2"); },
         {"Kiertue", "Kiertue"}},
        {"a summary edited to lie",
         [](PackageSummariesTest& t) {
             const auto file = t.root / "package-summaries.json";
             auto text = testing::readText(file);
             const auto at = text.find("2026-05-01");
             text.replace(at, 10, "2027-05-01");
             // Same size, same identity of the package: the lie is in the summaries file alone,
             // which only a file's own change would correct; the summary stays a shortcut.
             writeText(file, text);
             fs::last_write_time(t.bundleFile(1), fs::last_write_time(t.bundleFile(1)) + std::chrono::seconds(1));
         },
         {"Kiertue", "Kiertue"}},
    };
    for (const auto& change : changes) {
        fs::remove_all(root);
        awaitResult(store->saveBundle(heavyBundle(1, "2026-05-01")));
        awaitResult(store->saveBundle(heavyBundle(2, "2026-05-02")));
        ASSERT_EQ(titlesListedByAFreshStore().size(), 2u) << change.how;
        change.make(*this);
        EXPECT_EQ(titlesListedByAFreshStore(), change.titles) << change.how;
        // And what the fresh store found holds for the next one too.
        EXPECT_EQ(titlesListedByAFreshStore(), change.titles) << change.how;
    }
    // The touched package's own summary is made again from it, so its date is the file's.
    OfflineShowStore fresh{pool.get_executor(), root};
    EXPECT_EQ(awaitResult(fresh.packageManifests()).front().gigDate, "2026-05-01");
}

TEST_F(PackageSummariesTest, StoringAPackageTouchesThatPackageAlone) {
    for (int id = 1; id <= 20; ++id) awaitResult(store->saveBundle(heavyBundle(id, "2026-05-01")));
    ASSERT_EQ(titlesListedByAFreshStore().size(), 20u);
    awaitResult(store->packageList());
    // Each file by name with its inode and change time, which any write or replacement moves.
    const auto snapshot = [&] {
        std::map<std::string, std::pair<ino_t, std::int64_t>> files;
        for (const auto& entry : fs::directory_iterator(root / "show-bundles")) {
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            files[entry.path().filename().string()] = {status.st_ino,
                                                       status.st_ctim.tv_sec * 1'000'000'000 + status.st_ctim.tv_nsec};
        }
        return files;
    };
    const auto summaries = fs::last_write_time(root / "package-summaries.json");
    const auto others = snapshot();

    const auto before = bytesRead();
    awaitResult(store->saveBundle(heavyBundle(21, "2026-06-01", "Uusi")));
    const auto list = awaitResult(store->packageList());
    EXPECT_LT(bytesRead() - before, fs::file_size(bundleFile(1))) << "storing one package read the others";
    ASSERT_EQ(list.manifests.size(), 21u);
    EXPECT_EQ(list.manifests.back().title, "Uusi");
    auto now = snapshot();
    EXPECT_EQ(now.erase("show-21.json"), 1u);
    EXPECT_EQ(now, others);
    EXPECT_EQ(fs::last_write_time(root / "package-summaries.json"), summaries);
    // The next start reads the stored one alone and lists it.
    EXPECT_EQ(titlesListedByAFreshStore().back(), "Uusi");
}

TEST_F(PackageSummariesTest, TheKeptCompactTextsAreBounded) {
    // About a mebibyte of compact text each, ten in all: more than the store keeps.
    auto big = [](std::int64_t id) {
        auto bundle = bundleFor(id, "2026-06-01");
        for (int i = 0; i < 400; ++i) {
            bundle.setlists.front().songs.push_back({"s" + std::to_string(i), std::string(2100, 'k'), "", "3:00"});
        }
        return bundle;
    };
    for (int id = 1; id <= 10; ++id) awaitResult(store->saveBundle(big(id)));
    for (int id = 1; id <= 10; ++id) ASSERT_GT(awaitResult(store->compactBundle(id))->size(), std::size_t{800'000});
    EXPECT_FALSE(store->keptCompactBundle(1)) << "the oldest text is still kept";
    ASSERT_NE(store->keptCompactBundle(10), nullptr);
    EXPECT_EQ(*store->keptCompactBundle(10), *awaitResult(store->compactBundle(10)));
}

} // namespace
} // namespace vorne
