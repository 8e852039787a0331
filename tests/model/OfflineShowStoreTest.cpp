/*
 * Runs OfflineShowStore against scratch folders: where its default root lies, and how it lays out
 * bundles, live states and journals in three subfolders. The tests cover fresh, damaged, foreign
 * and externally changed files. Most tests call the asynchronous operations and block on each with
 * awaitResult, and one checks that the blocking forms act on the same files. The fixture supplies
 * store, root, pool, scratch and the per-show file paths. Failures are checked by exception type,
 * kind and error number, and by the exact notices shown to the user.
 */
#include "StoreFixtures.hpp"
#include "common/EnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

namespace vorne {
namespace {

using testing::at;
using testing::awaitResult;
using testing::bundleFor;
using testing::entriesOf;
using testing::EnvironmentVariable;
using testing::linesOf;
using testing::readText;
using testing::writeText;
namespace fs = std::filesystem;

// Joins gtest's base with StoreFixture, which provides store, root, pool, scratch and the
// bundleFile, stateFile and journalFile paths used below.
class OfflineShowStoreTest : public ::testing::Test, public testing::StoreFixture {};

// Checks only path resolution and construction, which must not create the root or any folder above
// it.
TEST(OfflineShowStoreRoot, FollowsTheDataHomeAndCreatesNothing) {
    testing::ScratchFolder scratch;
    const auto data = (scratch / "data").string();
    const auto home = (scratch / "home").string();
    {
        // Each block scopes its EnvironmentVariable objects, so every case sets up its own
        // environment.
        EnvironmentVariable xdg("XDG_DATA_HOME", data.c_str());
        EnvironmentVariable homeVariable("HOME", home.c_str());
        EXPECT_EQ(OfflineShowStore::defaultRootURL(), scratch / "data" / "fi.velmor.vorne");

        // A one-thread pool gives the store an executor, and join waits for it while the variables
        // are still set.
        asio::thread_pool pool{1};
        OfflineShowStore store{pool.get_executor()};
        EXPECT_EQ(store.rootURL(), scratch / "data" / "fi.velmor.vorne");
        // Construction only computes the path, so the data home must still be absent.
        EXPECT_FALSE(fs::exists(scratch / "data"));
        pool.join();
    }
    {
        // A relative data home is not a base folder by the XDG rules.
        EnvironmentVariable xdg("XDG_DATA_HOME", "relative/data");
        EnvironmentVariable homeVariable("HOME", home.c_str());
        EXPECT_EQ(OfflineShowStore::defaultRootURL(), scratch / "home" / ".local" / "share" / "fi.velmor.vorne");
    }
    {
        // The home folder stands as it is given, relative or not.
        EnvironmentVariable xdg("XDG_DATA_HOME", nullptr);
        EnvironmentVariable homeVariable("HOME", "crew");
        EXPECT_EQ(OfflineShowStore::defaultRootURL(), fs::path("crew/.local/share/fi.velmor.vorne"));
    }
    {
        // With neither variable set, the case checks only that the root keeps the store's folder
        // name and is absolute, whatever fallback produces it.
        EnvironmentVariable xdg("XDG_DATA_HOME", nullptr);
        EnvironmentVariable homeVariable("HOME", nullptr);
        const auto root = OfflineShowStore::defaultRootURL();
        EXPECT_EQ(root.filename(), "fi.velmor.vorne");
        EXPECT_TRUE(root.is_absolute()) << root;
    }
}

TEST_F(OfflineShowStoreTest, AFreshRootReadsEmptyAndOnlyListingCreatesFolders) {
    // A missing state file reads as the initial state, not as an error.
    EXPECT_EQ(awaitResult(store->loadLiveState(42)), LiveShowState::initial);
    try {
        awaitResult(store->loadBundle(42));
        ADD_FAILURE() << "expected missingBundle";
    } catch (const OfflineStoreError& error) {
        EXPECT_EQ(error.kind(), OfflineStoreError::Kind::missingBundle);
        EXPECT_EQ(error.showID(), 42);
        // The message is the user-facing text, and it carries the show ID.
        EXPECT_STREQ(error.what(), "Keikan 42 paikallista pakettia ei löydy.");
    }
    // Export of a missing package fails the same way, and after these three reads nothing may
    // exist under root.
    EXPECT_THROW(awaitResult(store->exportBundle(42)), OfflineStoreError);
    EXPECT_FALSE(fs::exists(root));

    // Listing an empty store returns nothing but is the step that lays out all three subfolders.
    EXPECT_TRUE(awaitResult(store->loadBundles()).empty());
    EXPECT_TRUE(awaitResult(store->packageManifests()).empty());
    EXPECT_EQ(entriesOf(root), (std::set<std::string>{"show-bundles", "live-state", "journals"}));
}

TEST_F(OfflineShowStoreTest, PackagesAreSortedPrettyJsonReplacedWhole) {
    auto bundle = bundleFor(42, "2026-05-01");
    // This is 250 ms past a whole second, so the test can show that the fraction is dropped on
    // disk.
    bundle.synchronizedAt = at(1777777777) + std::chrono::milliseconds{250};
    awaitResult(store->saveBundle(bundle));

    const auto text = readText(bundleFile(42));
    // The file is exactly the sorted, indented JSON, so keys come alphabetically, bundleID first
    // and integrations next, as the prefix check shows.
    EXPECT_EQ(text, writeSortedPretty(toJson(bundle)));
    EXPECT_TRUE(text.starts_with("{\n  \"bundleID\": \"" + bundle.bundleID.text() + "\",\n  \"integrations\"")) << text;
    EXPECT_NE(text.find("\"synchronizedAt\": \"2026-05-03T03:09:37Z\""), std::string::npos) << text;

    // The stored form keeps whole seconds only.
    auto expected = bundle;
    expected.synchronizedAt = at(1777777777);
    EXPECT_EQ(awaitResult(store->loadBundle(42)), expected);

    // A second save for the same ID replaces the file whole: a plan reset in memory disappears
    // from disk, and no second file appears.
    auto replacement = bundleFor(42, "2026-05-02");
    replacement.vaskPlan.reset();
    awaitResult(store->saveBundle(replacement));
    EXPECT_EQ(awaitResult(store->loadBundle(42)), replacement);
    EXPECT_EQ(readText(bundleFile(42)).find("vaskPlan"), std::string::npos);
    EXPECT_EQ(entriesOf(root / "show-bundles"), std::set<std::string>{"show-42.json"});
}

TEST_F(OfflineShowStoreTest, ExportWritesThePackageAfreshNotTheStoredBytes) {
    // Listing first creates show-bundles, so writeText has a folder to write into.
    awaitResult(store->loadBundles());
    auto stored = testing::sampleBundle();
    auto compact = writeCompact(toJson(stored));
    const auto upper = stored.bundleID.text();
    std::string lower = upper;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the bundle ID changes case, and the rest stays the compact encoding, so the stored
    // bytes differ from what export will produce.
    compact.replace(compact.find(upper), upper.size(), lower);
    writeText(bundleFile(42), compact);

    const auto exported = awaitResult(store->exportBundle(42));
    // Export decodes and re-encodes, so it yields the sorted pretty text with the upper-case ID
    // while the file on disk keeps its lower-case bytes.
    EXPECT_EQ(exported, writeSortedPretty(toJson(stored)));
    EXPECT_NE(exported.find(upper), std::string::npos);
    EXPECT_EQ(readText(bundleFile(42)), compact);
}

TEST_F(OfflineShowStoreTest, ListingSortsByGigDateThenIdAndSkipsForeignEntries) {
    // Bundles are saved out of order so that the listing must do the sorting: by gig date text
    // first, then by ID when the dates are equal.
    awaitResult(store->saveBundle(bundleFor(9, "2026-06-01")));
    awaitResult(store->saveBundle(bundleFor(12, "2026-05-01")));
    awaitResult(store->saveBundle(bundleFor(5, "2026-05-01")));
    // Text order by code point: "2026-05-01Ä" comes after every plain-ASCII date of the same prefix.
    awaitResult(store->saveBundle(bundleFor(1, "2026-05-01\u00C4")));

    const auto folder = root / "show-bundles";
    // Foreign entries: a non-JSON name, an upper-case extension, a hidden file and a writer's
    // leftover temporary. None of them may be listed, moved or removed, as the equality with
    // before shows.
    writeText(folder / "notes.txt", "not json");
    writeText(folder / "show-7.JSON", "not json");
    writeText(folder / ".show-8.json", "not json");
    writeText(folder / ".show-3.json.tmp-0123456789abcdef", "{\"half");
    const auto before = entriesOf(folder);

    std::vector<std::int64_t> ids;
    for (const auto& bundle : awaitResult(store->loadBundles())) ids.push_back(bundle.show.id);
    // Shows 5 and 12 share a date and sort by ID, show 1's longer date text sorts after theirs,
    // and show 9's later month comes last.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 12, 1, 9}));

    ids.clear();
    const auto manifests = awaitResult(store->packageManifests());
    for (const auto& manifest : manifests) ids.push_back(manifest.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 12, 1, 9}));
    // The first manifest equals one built from the loaded bundle, so listing and single reads
    // agree.
    EXPECT_EQ(manifests.front(), OfflineShowPackageManifest(awaitResult(store->loadBundle(5))));
    EXPECT_EQ(entriesOf(folder), before);

    // One damaged package is set aside; the others stay listed.
    writeText(folder / "broken.json", "{\"schemaVersion\": 1");
    EXPECT_EQ(awaitResult(store->packageManifests()).size(), 4u);
    EXPECT_EQ(awaitResult(store->loadBundle(5)).show.id, 5);
    // Setting aside is a rename: the old name is gone and the exact bytes sit under the .broken
    // suffix.
    EXPECT_FALSE(fs::exists(folder / "broken.json"));
    EXPECT_EQ(readText(folder / "broken.json.broken"), "{\"schemaVersion\": 1");
}

TEST_F(OfflineShowStoreTest, BadFilesFailTheirOperationWithADecodingError) {
    awaitResult(store->loadBundles());
    const auto valid = writeSortedPretty(toJson(testing::sampleBundle()));
    // Empty, blank, truncated, wrong top-level type, wrong field type, and two raw bytes ahead of
    // the braces.
    const std::string packages[] = {
        "",
        "   ",
        valid.substr(0, valid.size() / 2),
        "[]",
        "\"text\"",
        R"({"schemaVersion": "1"})",
        std::string("\xFF\xFE{}", 4),
    };
    // A good package beside the bad one shows that listing keeps serving the rest.
    awaitResult(store->saveBundle(bundleFor(5, "2026-05-01")));
    for (const auto& bytes : packages) {
        // Each round writes a fresh show-42.json, and listing renames it over the previous round's
        // .broken copy, which is why only this round's bytes are read back.
        writeText(bundleFile(42), bytes);
        EXPECT_THROW(awaitResult(store->loadBundle(42)), DecodingError) << bytes;
        EXPECT_THROW(awaitResult(store->exportBundle(42)), DecodingError) << bytes;
        // All three single reads fail with DecodingError and leave the file in place, so that the
        // list below can set it aside.
        EXPECT_THROW(awaitResult(store->openBundle(42)), DecodingError) << bytes;
        // The list sets it aside, one copy, and names it; the good package stays.
        const auto list = awaitResult(store->packageList());
        ASSERT_EQ(list.manifests.size(), 1u) << bytes;
        EXPECT_EQ(list.manifests.front().id, 5);
        EXPECT_EQ(list.setAsideNotices,
                  std::vector<std::string>{"Show-pakettia show-42.json ei voitu lukea, joten se siirrettiin sivuun "
                                           "nimellä show-42.json.broken. Muut paketit ovat käytettävissä."});
        EXPECT_FALSE(fs::exists(bundleFile(42)));
        EXPECT_EQ(readText(root / "show-bundles" / "show-42.json.broken"), bytes);
        // The next listing finds nothing new to set aside, so it carries no notice.
        EXPECT_TRUE(awaitResult(store->packageList()).setAsideNotices.empty()) << "told once";
    }

    // A live state that does not decode is set aside, and the show starts again from the initial one.
    const std::string states[] = {"",
                                  "{\"revision\": 3",
                                  "[]",
                                  "null",
                                  R"({"revision": "3"})",
                                  R"({"authority": {"state": "connected"}})",
                                  R"({"leaseExpiresAt": "tomorrow"})"};
    for (const auto& bytes : states) {
        writeText(stateFile(7), bytes);
        // readLiveState returns the state together with a notice about the file it set aside; each
        // round produces one new .broken copy.
        const auto reading = awaitResult(store->readLiveState(7));
        EXPECT_EQ(reading.state, LiveShowState::initial) << bytes;
        EXPECT_EQ(reading.setAsideNotice, "Keikan 7 tallennettua show-tilaa ei voitu lukea, joten se siirrettiin "
                                          "sivuun nimellä show-7.json.broken. Show jatkuu ilman tallennettua tilaa.");
        EXPECT_EQ(readText(root / "live-state" / "show-7.json.broken"), bytes);
    }
    writeText(stateFile(7), "{}");
    // An empty object also ends at the initial state.
    EXPECT_EQ(awaitResult(store->loadLiveState(7)), LiveShowState::initial);
}

TEST_F(OfflineShowStoreTest, LiveStatesAreReplacedWholeAndJournalLinesAppended) {
    LiveShowState first;
    first.revision = 1;
    first.sourceDeviceID = "tolv-1";
    first.leaseExpiresAt = at(1777777777);
    // The second state copies the first and changes the revision and the selection, so the reload
    // must match the later save in every field.
    LiveShowState second = first;
    second.revision = 2;
    second.selectedSongID = "s1";
    awaitResult(store->saveLiveState(first, 7));
    awaitResult(store->saveLiveState(second, 7));
    EXPECT_EQ(awaitResult(store->loadLiveState(7)), second);
    // Each save rewrites the whole file in sorted pretty form.
    EXPECT_EQ(readText(stateFile(7)), writeSortedPretty(toJson(second)));
    // Lease times are stored as whole-second UTC text, like the bundle's sync time.
    EXPECT_NE(readText(stateFile(7)).find("\"leaseExpiresAt\": \"2026-05-03T03:09:37Z\""), std::string::npos);
    // Beside it only the spare for the next write, named as a temporary so a later process sweeps it.
    auto entries = entriesOf(root / "live-state");
    // Exactly two entries: the state file and one hidden temporary whose name starts with
    // .show-7.json.tmp-.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.erase("show-7.json"), 1u);
    EXPECT_EQ(entries.begin()->rfind(".show-7.json.tmp-", 0), 0u) << *entries.begin();

    const ShowJournalEntry one{Uuid::random(), at(1777777777), "show.state", 5, "tolv-1", "Kappale valittu"};
    const ShowJournalEntry two{Uuid::random(), at(1777777778), "show.state", 6, "tolv-1", "Show-tila päivitetty"};
    awaitResult(store->append(one, 7));
    awaitResult(store->append(two, 7));
    const auto text = readText(journalFile(7));
    // Each append adds one sorted compact record plus a newline, so two appends make two lines.
    EXPECT_EQ(text, writeSortedCompact(toJson(one)) + "\n" + writeSortedCompact(toJson(two)) + "\n");
    const auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), 2u);
    // Sorted keys put event before id, which this prefix check relies on.
    EXPECT_TRUE(lines[0].starts_with("{\"event\":\"show.state\",\"id\":\"")) << lines[0];
    EXPECT_EQ(decodeJson<ShowJournalEntry>(lines[0]), one);
    EXPECT_EQ(decodeJson<ShowJournalEntry>(lines[1]), two);
}

// Shared with the test below, which clears it first, because a plain function pointer cannot
// capture state.
std::vector<fs::path> flushedFolders;
// Records each folder the store asks to flush and then flushes it for real, so the test observes
// the calls without changing what reaches the disk.
void recordedFolderFlush(const fs::path& folder) {
    flushedFolders.push_back(folder);
    flushFolderToDisk(folder);
}

TEST_F(OfflineShowStoreTest, AJournalsNameIsFlushedOnItsFirstAppendInEachProcess) {
    flushedFolders.clear();
    // AppendFlushes takes a file-data flush and a folder flush, and only the folder flush is
    // recorded.
    const AppendFlushes recorded{flushFileDataToDisk, recordedFolderFlush};
    const ShowJournalEntry entry{Uuid::random(), at(1777777777), "show.state", 5, "tolv-1", "Kappale valittu"};
    {
        OfflineShowStore first{pool.get_executor(), root, recorded};
        // Appends for shows 1, 1 and 2 give two folder flushes, one on the first append of each
        // show; the repeat for show 1 adds none.
        for (const std::int64_t show : {1, 1, 2}) awaitResult(first.append(entry, show));
    }
    EXPECT_EQ(flushedFolders, (std::vector<fs::path>{root / "journals", root / "journals"}));
    // A later process cannot know whether the one that made the file lived to flush its name.
    OfflineShowStore later{pool.get_executor(), root, recorded};
    for (const std::int64_t show : {1, 1}) awaitResult(later.append(entry, show));
    EXPECT_EQ(flushedFolders.size(), 3u);
    // Two appends from each store make four lines in show 1's journal.
    EXPECT_EQ(linesOf(readText(journalFile(1))).size(), 4u);
}

TEST_F(OfflineShowStoreTest, BlockingFormsActOnTheSameFiles) {
    // Writes made through the blocking forms are read back through the asynchronous ones and
    // compared with them, so both act on the same root.
    auto blocking = store->blocking();
    blocking.saveBundle(bundleFor(3, "2026-01-01"));
    EXPECT_EQ(awaitResult(store->loadBundle(3)).show.id, 3);
    EXPECT_EQ(blocking.exportBundle(3), awaitResult(store->exportBundle(3)));
    EXPECT_EQ(blocking.packageManifests(), awaitResult(store->packageManifests()));
    LiveShowState state;
    state.revision = 9;
    blocking.saveLiveState(state, 3);
    EXPECT_EQ(awaitResult(store->loadLiveState(3)), state);
    blocking.append({Uuid::random(), at(1), "show.state", 1, "d", "s"}, 3);
    EXPECT_EQ(linesOf(readText(journalFile(3))).size(), 1u);
}

// A package file of the same size as the stored one, with another title of the same length.
std::string sameSizeOther(const std::string& text, const std::string& title, const std::string& other) {
    auto changed = text;
    // The first use below passes a longer title on purpose so that the file's size changes too.
    changed.replace(changed.find(title), title.size(), other);
    return changed;
}

void setModified(const fs::path& file, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Sets both access and modification time to the given whole seconds. An ASSERT failure returns
    // only from this helper.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(OfflineShowStoreTest, AFileChangedBehindTheStoresBackIsReadAgain) {
    struct Change {
        const char* how;
        std::function<void(const fs::path& file, const std::string& text)> apply;
    };
    // Three ways the file changes without the store's knowledge: a new size; the same size with a
    // later time; and the same size and time in a different file renamed over it.
    const std::vector<Change> changes = {
        {"rewritten in place, another size",
         [](const fs::path& file, const std::string& text) {
             writeText(file, sameSizeOther(text, "\"Kiertue\"", "\"Kiertue 2\""));
         }},
        {"rewritten in place, same size, later time",
         [](const fs::path& file, const std::string& text) {
             writeText(file, sameSizeOther(text, "\"Kiertue\"", "\"Kiertuu\""));
             setModified(file, 2'000'000'000);
         }},
        {"replaced by another file, same size and time",
         [](const fs::path& file, const std::string& text) {
             const auto other = file.parent_path() / ".other";
             writeText(other, sameSizeOther(text, "\"Kiertue\"", "\"Kiertuu\""));
             // This is the same time that the loop gives the stored file, so only the file's
             // identity differs.
             setModified(other, 1'000'000'000);
             fs::rename(other, file);
         }},
    };
    for (const auto& change : changes) {
        auto bundle = bundleFor(5, "2026-03-01");
        bundle.show.title = "Kiertue";
        awaitResult(store->saveBundle(bundle));
        // A fixed time keeps the same-size cases in control of the only other signal.
        setModified(bundleFile(5), 1'000'000'000);
        // Fills every read path from the original file before it is changed.
        ASSERT_EQ(awaitResult(store->loadBundle(5)).show.title, "Kiertue");
        ASSERT_EQ(awaitResult(store->packageManifests()).front().title, "Kiertue");
        ASSERT_NE(awaitResult(store->compactBundle(5))->find("\"Kiertue\""), std::string::npos);

        change.apply(bundleFile(5), readText(bundleFile(5)));
        const auto title = awaitResult(store->loadBundle(5)).show.title;
        EXPECT_NE(title, "Kiertue") << change.how;
        EXPECT_EQ(awaitResult(store->packageManifests()).front().title, title) << change.how;
        // Export, listing and compact text must all show the new title, not only loadBundle.
        EXPECT_NE(awaitResult(store->exportBundle(5)).find(title), std::string::npos) << change.how;
        EXPECT_NE(awaitResult(store->compactBundle(5))->find(title), std::string::npos) << change.how;
    }
}

TEST_F(OfflineShowStoreTest, WhatWasReadIsKeptWhileTheFileStaysTheSame) {
    auto bundle = bundleFor(5, "2026-03-01");
    bundle.show.title = "Kiertue";
    awaitResult(store->saveBundle(bundle));
    setModified(bundleFile(5), 1'000'000'000);
    // The result is handled as a pointer, so the equalities below compare identity and show that
    // the kept text is handed out again.
    const auto compact = awaitResult(store->compactBundle(5));
    EXPECT_EQ(*compact, writeSortedCompact(toJson(bundle)));

    // Nothing changed: the same text, not made again.
    EXPECT_EQ(awaitResult(store->loadBundle(5)).show.title, "Kiertue");
    EXPECT_EQ(awaitResult(store->compactBundle(5)), compact);
    // keptCompactBundle hands out the same object that compactBundle returned.
    EXPECT_EQ(store->keptCompactBundle(5), compact);

    // Its own writes are seen at once.
    auto renamed = bundle;
    renamed.show.title = "Kiertuu";
    // The renamed title has the same length as the old one, so the save must update what is kept
    // without relying on a size change.
    awaitResult(store->saveBundle(renamed));
    EXPECT_EQ(awaitResult(store->loadBundle(5)).show.title, "Kiertuu");
    EXPECT_NE(awaitResult(store->exportBundle(5)).find("Kiertuu"), std::string::npos);
    EXPECT_NE(awaitResult(store->compactBundle(5))->find("Kiertuu"), std::string::npos);

    // A package that leaves the folder leaves the listing and the single reads.
    fs::remove(bundleFile(5));
    EXPECT_TRUE(awaitResult(store->packageManifests()).empty());
    EXPECT_THROW(awaitResult(store->loadBundle(5)), OfflineStoreError);
}

TEST_F(OfflineShowStoreTest, TheKeptIndexFollowsEveryPackageFileAtOnce) {
    const auto indexOf = [](const std::vector<OfflineShowPackageManifest>& manifests) {
        // The index is the manifest list in sorted compact JSON.
        return writeSortedCompact(toJson(manifests));
    };
    for (const std::int64_t id : {1, 2})
        awaitResult(store->saveBundle(bundleFor(id, "2026-03-0" + std::to_string(id))));
    const auto index = awaitResult(store->packageIndex());
    EXPECT_EQ(*index, indexOf(awaitResult(store->packageManifests())));
    // After packageIndex builds the index, keptPackageIndex and a second call return that same
    // object.
    EXPECT_EQ(store->keptPackageIndex(), index);
    EXPECT_EQ(awaitResult(store->packageIndex()), index);

    struct Change {
        const char* how;
        std::function<void()> apply;
        std::size_t packages;
    };
    // An outside add, an in-place rewrite of the same size, an outside removal and a store write;
    // the package counts go 3, 3, 2, 3.
    const std::vector<Change> changes = {
        {"a package added", [&] { writeText(bundleFile(3), writeSortedPretty(toJson(bundleFor(3, "2026-03-03")))); },
         3},
        {"a package rewritten in place",
         [&] { writeText(bundleFile(3), sameSizeOther(readText(bundleFile(3)), "\"2026-03-03\"", "\"2026-03-09\"")); },
         3},
        {"a package removed", [&] { fs::remove(bundleFile(1)); }, 2},
        {"a package written by the store", [&] { awaitResult(store->saveBundle(bundleFor(4, "2026-03-04"))); }, 3},
    };
    for (const auto& change : changes) {
        change.apply();
        // What was kept is not served once its files changed, not even once.
        EXPECT_EQ(store->keptPackageIndex(), nullptr) << change.how;
        const auto manifests = awaitResult(store->packageManifests());
        EXPECT_EQ(manifests.size(), change.packages) << change.how;
        const auto changed = awaitResult(store->packageIndex());
        EXPECT_EQ(*changed, indexOf(manifests)) << change.how;
        EXPECT_EQ(store->keptPackageIndex(), changed) << change.how;
    }
    // The in-place rewrite's new date is still present in the final index.
    EXPECT_NE(awaitResult(store->packageIndex())->find("2026-03-09"), std::string::npos);
}

// Returns false when nothing is thrown, and other exception types pass through. On a
// filesystem_error it checks the error number and that the message carries the platform's text for
// that number.
bool failsWith(const std::function<void()>& operation, int error) {
    try {
        operation();
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.code().value(), error) << failure.what();
        EXPECT_NE(std::string(failure.what()).find(std::strerror(error)), std::string::npos) << failure.what();
        return true;
    }
    return false;
}

TEST_F(OfflineShowStoreTest, AnUnwritableRootFailsWithThePlatformError) {
    // Tests run as root, so permissions cannot refuse; a regular file in the way of the root can.
    writeText(scratch / "blocker", "x");
    // The root lies under a regular file, so creating its folders fails with ENOTDIR.
    OfflineShowStore blocked{pool.get_executor(), scratch / "blocker" / "root"};
    LiveShowState state;
    EXPECT_TRUE(failsWith([&] { awaitResult(blocked.saveBundle(testing::sampleBundle())); }, ENOTDIR));
    EXPECT_TRUE(failsWith([&] { awaitResult(blocked.saveLiveState(state, 1)); }, ENOTDIR));
    EXPECT_TRUE(failsWith([&] { awaitResult(blocked.append({}, 1)); }, ENOTDIR));
    // Listing creates folders, so it fails in the same way as the writes.
    EXPECT_TRUE(failsWith([&] { awaitResult(blocked.loadBundles()); }, ENOTDIR));
    // Reading prepares nothing: no file there is the same as no file at all.
    EXPECT_EQ(awaitResult(blocked.loadLiveState(1)), LiveShowState::initial);
    EXPECT_THROW(awaitResult(blocked.loadBundle(1)), OfflineStoreError);
    // The file that blocks the root is left untouched.
    EXPECT_EQ(readText(scratch / "blocker"), "x");
}

TEST_F(OfflineShowStoreTest, AFolderInPlaceOfAFileFailsAndLeavesNoTemporaryFile) {
    awaitResult(store->loadBundles());
    // Folders stand at the exact paths of show 4's package, state and journal.
    fs::create_directory(bundleFile(4));
    fs::create_directory(stateFile(4));
    fs::create_directory(journalFile(4));
    writeText(bundleFile(4) / "inside", "kept");

    // Each write fails with EISDIR instead of replacing the folder, and the listings below show
    // that no temporary file remains.
    EXPECT_TRUE(failsWith([&] { awaitResult(store->saveBundle(bundleFor(4, "2026-01-01"))); }, EISDIR));
    EXPECT_TRUE(failsWith([&] { awaitResult(store->saveLiveState(LiveShowState{}, 4)); }, EISDIR));
    EXPECT_TRUE(failsWith([&] { awaitResult(store->append({}, 4)); }, EISDIR));
    // A folder is no file to read either: that read fails in the store's words.
    for (const auto& read : std::vector<std::function<void()>>{[&] { awaitResult(store->loadBundle(4)); },
                                                               [&] { awaitResult(store->loadLiveState(4)); }}) {
        try {
            read();
            ADD_FAILURE() << "a folder read as a file";
        } catch (const OfflineStoreError& error) {
            EXPECT_EQ(error.kind(), OfflineStoreError::Kind::notRegularFile);
        }
    }

    // Only the folders remain in each subfolder, with no .tmp file beside them.
    EXPECT_EQ(entriesOf(root / "show-bundles"), std::set<std::string>{"show-4.json"});
    EXPECT_EQ(entriesOf(root / "live-state"), std::set<std::string>{"show-4.json"});
    // The folder's contents survive the failed write.
    EXPECT_EQ(readText(bundleFile(4) / "inside"), "kept");
}

TEST_F(OfflineShowStoreTest, TheFirstWriteIntoAFolderRemovesWhatKilledWritersLeftThere) {
    awaitResult(store->loadBundles());
    // Left by writers that ran before this process, and one that a writer running now may still own.
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours{1};
    const std::string leftover = ".show-3.json.tmp-00112233445566ff";
    const std::string young = ".show-3.json.tmp-aabbccddeeff0011";
    for (const char* folder : {"show-bundles", "live-state"}) {
        writeText(root / folder / leftover, "{\"half\": ");
        fs::last_write_time(root / folder / leftover, earlier);
        writeText(root / folder / young, "{\"half\": ");
        // .notes is old and hidden but not named as a temporary, so it is kept.
        writeText(root / folder / ".notes", "mine");
        fs::last_write_time(root / folder / ".notes", earlier);
    }

    // Sweeping works per folder: the state save clears only live-state, and show-bundles keeps its
    // leftover until a bundle is saved there.
    awaitResult(store->saveLiveState(LiveShowState{}, 3));
    EXPECT_EQ(entriesOf(root / "live-state"), (std::set<std::string>{".notes", young, "show-3.json"}));
    EXPECT_EQ(entriesOf(root / "show-bundles"), (std::set<std::string>{".notes", leftover, young}));
    awaitResult(store->saveBundle(bundleFor(3, "2026-01-01")));
    EXPECT_EQ(entriesOf(root / "show-bundles"), (std::set<std::string>{".notes", young, "show-3.json"}));
}

TEST_F(OfflineShowStoreTest, TheLastJournalEntryIsTheLastWholeRecord) {
    EXPECT_EQ(awaitResult(store->lastJournalEntry(7)), std::nullopt);
    const ShowJournalEntry one{Uuid::random(), at(1777777777), "show.state", 5, "tolv-1", "Kappale valittu"};
    const ShowJournalEntry two{Uuid::random(), at(1777777778), "show.state", 6, "tolv-1", "Show-tila päivitetty"};
    awaitResult(store->append(one, 7));
    EXPECT_EQ(awaitResult(store->lastJournalEntry(7)), one);
    awaitResult(store->append(two, 7));
    EXPECT_EQ(awaitResult(store->lastJournalEntry(7)), two);

    // A damaged line and a record cut off by a crash do not hide the record before them.
    const auto whole = readText(journalFile(7));
    // An ID-only object, a line that is not JSON and a record cut off without a newline; none of
    // them is a whole entry, so the last one remains the second append.
    writeText(journalFile(7), whole + "{\"id\": 3}\nnot json\n{\"event\":\"show.sta");
    EXPECT_EQ(awaitResult(store->lastJournalEntry(7)), two);
    // A journal holding only a bad line yields no entry, not an error.
    writeText(journalFile(7), "not json\n");
    EXPECT_EQ(awaitResult(store->lastJournalEntry(7)), std::nullopt);
}

} // namespace
} // namespace vorne
