/*
 * Checks FolderChanges, whose changePending reports whether the watched folder has changed since
 * the last takeNotices call. Each test builds the watcher and calls takeNotices once to start
 * clean, then changes the file system and asks. Once true, changePending must stay true until the
 * next takeNotices. The tests cover edits, renames, removals and a folder that does not exist yet.
 * They also cover another folder taking the watched path, and activity that must not count.
 */
#include "support/FolderChanges.hpp"

#include "common/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vorne {
namespace {

namespace fs = std::filesystem;

// Binary mode plus the given mode: the default truncates, std::ios::app appends. The temporary
// stream closes at the end of the statement, so the bytes are on disk before the next check.
void write(const fs::path& file, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream{file, std::ios::binary | mode} << text;
}

TEST(FolderChanges, EveryKindOfChangeIsReportedUntilItsNoticesAreTaken) {
    testing::ScratchFolder scratch;
    const auto folder = scratch / "watched";
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"a file made", [&] { write(folder / "a.json", "{}"); }},
        {"a file written in place", [&] { write(folder / "a.json", "[]"); }},
        {"a file appended to", [&] { write(folder / "a.json", " ", std::ios::app); }},
        {"a file's time set", [&] { fs::last_write_time(folder / "a.json", fs::file_time_type{}); }},
        {"a file renamed into the folder",
         [&] {
             // The file is written outside the watched folder first, so only the rename brings it
             // into view.
             write(scratch / "outside", "{}");
             fs::rename(scratch / "outside", folder / "b.json");
         }},
        {"a file replaced by a rename",
         [&] {
             // This replaces an existing file the way atomic saves do: nothing is ever written
             // under the final name, yet it must count.
             write(folder / ".tmp", "{}");
             fs::rename(folder / ".tmp", folder / "b.json");
         }},
        {"a file removed", [&] { fs::remove(folder / "b.json"); }},
        {"the folder replaced",
         [&] {
             // The original folder moves away and an empty one takes its path, so nothing is
             // written inside the folder now at that path.
             fs::rename(folder, scratch / "old");
             fs::create_directory(folder);
         }},
    };

    FolderChanges changesOf{folder};
    // No folder yet, so no watch: always a change.
    changesOf.takeNotices();
    EXPECT_TRUE(changesOf.changePending());
    fs::create_directory(folder);
    changesOf.takeNotices();
    EXPECT_FALSE(changesOf.changePending());
    for (const auto& change : changes) {
        change.apply();
        EXPECT_TRUE(changesOf.changePending()) << change.what;
        // Asking takes nothing.
        EXPECT_TRUE(changesOf.changePending()) << change.what;
        changesOf.takeNotices();
        EXPECT_FALSE(changesOf.changePending()) << change.what;
    }
}

TEST(FolderChanges, AnotherFolderInTheWatchedOnesPlaceIsAChange) {
    testing::ScratchFolder scratch;
    fs::create_directories(scratch / "p" / "watched");
    FolderChanges changesOf{scratch / "p" / "watched"};
    changesOf.takeNotices();
    ASSERT_FALSE(changesOf.changePending());
    // Nothing happens inside the watched folder; the path now names another one.
    fs::rename(scratch / "p", scratch / "q");
    fs::create_directories(scratch / "p" / "watched");
    EXPECT_TRUE(changesOf.changePending());
    changesOf.takeNotices();
    EXPECT_FALSE(changesOf.changePending());
    write(scratch / "p" / "watched" / "a.json", "{}");
    EXPECT_TRUE(changesOf.changePending());
}

TEST(FolderChanges, ReadingAndChangesElsewhereAreNoChange) {
    testing::ScratchFolder scratch;
    fs::create_directories(scratch / "watched" / "inner");
    write(scratch / "watched" / "a.json", "{}");
    FolderChanges changesOf{scratch / "watched"};
    changesOf.takeNotices();
    std::ifstream{scratch / "watched" / "a.json"}.get();
    write(scratch / "beside.json", "{}");
    // Listing the folder's entries reads it without changing it, as does the single get above.
    for (const auto& entry : fs::directory_iterator(scratch / "watched")) (void)entry;
    EXPECT_FALSE(changesOf.changePending());
}

} // namespace
} // namespace vorne
