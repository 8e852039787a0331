/*
 * Checks the atomic file helpers from outside. writeFileAtomically must replace a file whole, with
 * a mode set by the umask, and leave no extra entry in the folder. When the write or the rename
 * fails, it must keep the old contents. appendToFile must add records in order, and
 * readFileIfExists must return no value for a missing path but throw for a path that exists and
 * cannot be read. Each failure is compared as the errno value inside the thrown std::filesystem
 * error.
 */
#include "StoreFixtures.hpp"
#include "support/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorne {
namespace {

using testing::entriesOf;
using testing::readText;
using testing::writeText;
namespace fs = std::filesystem;

// Returns the error code value of a filesystem_error thrown by the operation, or 0 when the
// operation returns normally. Any other exception passes through and fails the test.
int errorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const fs::filesystem_error& failure) {
        return failure.code().value();
    }
    return 0;
}

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNothingElse) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    // The umask is set so the mode checked below is predictable, and the old mask is restored
    // right after the two writes.
    const auto oldMask = ::umask(022);
    writeFileAtomically(target, "first");
    writeFileAtomically(target, "second, longer");
    ::umask(oldMask);

    EXPECT_EQ(readText(target), "second, longer");
    // Only the target remains, so neither write left a temporary file behind.
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // With umask 022, the expected permission bits are 0644.
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    writeFileAtomically(target, "");
    EXPECT_EQ(readText(target), "");
    // A missing parent folder is reported as ENOENT, not created.
    EXPECT_EQ(errorOf([&] { writeFileAtomically(folder / "missing" / "x.json", "x"); }), ENOENT);
}

TEST(AtomicFile, AFailedWriteKeepsThePreviousFileAndNoTemporary) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    writeText(target, "previous");

    // A file-size limit makes the write itself fail half way; it is set in a child so this
    // process keeps its own limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, going over the size limit makes the write return EFBIG instead of
        // killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // 8192 bytes is well over the 1024-byte limit, so the write fails part way through. The
        // child's exit code is 0 only if the error was EFBIG.
        const int error = errorOf([&] { writeFileAtomically(target, std::string(8192, 'x')); });
        ::_exit(error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
    EXPECT_EQ(readText(target), "previous");
    // The folder still holds only the original file, so the partly written temporary was removed.
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});

    // A folder where the file should be: the rename fails and the folder is left alone.
    fs::create_directory(folder / "show-2.json");
    EXPECT_EQ(errorOf([&] { writeFileAtomically(folder / "show-2.json", "x"); }), EISDIR);
    // The folder is still empty, so the failed rename put nothing inside it.
    EXPECT_TRUE(fs::is_empty(folder / "show-2.json"));
    EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"show-1.json", "show-2.json"}));
}

TEST(AtomicFile, AppendCreatesTheFileAndAddsEachRecordWhole) {
    testing::ScratchFolder folder;
    const auto journal = folder / "show-1.ndjson";
    appendToFile(journal, "{\"a\":1}\n");
    appendToFile(journal, "{\"b\":2}\n");
    // The two records appear in call order, each with its own newline, in a file the first call
    // created.
    EXPECT_EQ(readText(journal), "{\"a\":1}\n{\"b\":2}\n");

    fs::create_directory(folder / "show-2.ndjson");
    EXPECT_EQ(errorOf([&] { appendToFile(folder / "show-2.ndjson", "x\n"); }), EISDIR);
}

TEST(AtomicFile, ReadingTellsAMissingFileFromAnUnreadableOne) {
    testing::ScratchFolder folder;
    EXPECT_FALSE(readFileIfExists(folder / "missing.json"));
    writeText(folder / "plain", "x");
    // A path below a regular file reads as missing, the same as a path that does not exist.
    EXPECT_FALSE(readFileIfExists(folder / "plain" / "below.json"));
    writeText(folder / "empty.json", "");
    // An empty file exists, so it reads as an empty string rather than as no value.
    EXPECT_EQ(readFileIfExists(folder / "empty.json"), "");
    const std::string large(200000, 'y');
    writeText(folder / "large.json", large);
    EXPECT_EQ(readFileIfExists(folder / "large.json"), large);
    fs::create_directory(folder / "folder.json");
    // A folder at the path exists but cannot be read as a file, so reading it throws EISDIR
    // instead of counting as missing.
    EXPECT_EQ(errorOf([&] { (void)readFileIfExists(folder / "folder.json"); }), EISDIR);
}

} // namespace
} // namespace vorne
