/*
 * Tests the file helpers the store builds on. writeFileAtomically replaces a file whole and leaves
 * no temporary; appendToFile adds whole records, cuts a torn tail or a failed record back off, and
 * flushes the file and, for a new file, its folder; RewrittenFile alternates each write between
 * the file and one hidden spare. readFileIfExists and readLinesBackwards refuse links, FIFOs and
 * files over a size limit without waiting. File-size limits are set in forked children so this
 * process keeps its own, and the flush hooks share global state that each test sets before use.
 */
#include "support/AtomicFile.hpp"
#include "common/Fifo.hpp"
#include "common/Files.hpp"
#include "common/ProcessGauges.hpp"
#include "common/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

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

// Runs the operation and returns the code of a filesystem_error it throws, or an empty code when
// it throws none; other exceptions pass through.
std::error_code codeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const fs::filesystem_error& failure) {
        return failure.code();
    }
    return {};
}

// Zero when nothing was thrown, so a comparison with an errno such as ENOENT then fails.
int errorOf(const std::function<void()>& operation) { return codeOf(operation).value(); }

// One GiB, a limit no file here reaches, for reads whose size is not under test.
constexpr std::uintmax_t anyLimit = std::uintmax_t{1} << 30;

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNothingElse) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    // With the mask fixed at 022, the file must end up with mode 0644 whatever mask the test run
    // started with.
    const auto oldMask = ::umask(022);
    writeFileAtomically(target, "first");
    writeFileAtomically(target, "second, longer");
    ::umask(oldMask);

    EXPECT_EQ(readText(target), "second, longer");
    // Only the target remains: the temporary each write goes through is gone.
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    writeFileAtomically(target, "");
    EXPECT_EQ(readText(target), "");
    // A missing parent folder is not created; the write fails with ENOENT.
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
        // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which would kill the child; with it ignored, the
        // write fails with EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The result goes back through the exit status, since the child's own expectations would
        // not reach the parent's report.
        const int error = errorOf([&] { writeFileAtomically(target, std::string(8192, 'x')); });
        ::_exit(error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
    // The parent sees the old content and no temporary left by the child's failed write.
    EXPECT_EQ(readText(target), "previous");
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});

    // A folder where the file should be: the rename fails and the folder is left alone.
    fs::create_directory(folder / "show-2.json");
    // Renaming a file over a folder fails with EISDIR.
    EXPECT_EQ(errorOf([&] { writeFileAtomically(folder / "show-2.json", "x"); }), EISDIR);
    EXPECT_TRUE(fs::is_empty(folder / "show-2.json"));
    EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"show-1.json", "show-2.json"}));
}

TEST(AtomicFile, AppendCreatesTheFileAndAddsEachRecordWhole) {
    testing::ScratchFolder folder;
    const auto journal = folder / "show-1.ndjson";
    appendToFile(journal, "{\"a\":1}\n");
    appendToFile(journal, "{\"b\":2}\n");
    EXPECT_EQ(readText(journal), "{\"a\":1}\n{\"b\":2}\n");

    fs::create_directory(folder / "show-2.ndjson");
    EXPECT_EQ(errorOf([&] { appendToFile(folder / "show-2.ndjson", "x\n"); }), EISDIR);
}

TEST(AtomicFile, AnAppendThatFailsHalfWayIsCutOffAndTheNextRecordStaysWhole) {
    testing::ScratchFolder folder;
    const auto journal = folder / "show-1.ndjson";
    const std::string first = "{\"id\":\"first\"}\n";
    const std::string second = "{\"id\":\"second\",\"summary\":\"" + std::string(4000, 's') + "\"}\n";
    const std::string third = "{\"id\":\"third\"}\n";

    // The file-size limit lets part of the second record in and then refuses the rest; lifting it
    // again stands for a disk that has room once more. Set in a child so this process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        appendToFile(journal, first);
        rlimit original{};
        ::getrlimit(RLIMIT_FSIZE, &original);
        // Only the soft limit drops, to 1024 bytes, and the hard limit stays, so the child may
        // raise the soft one back afterwards; the first record is far under it and the second,
        // over four thousand bytes, far over.
        const rlimit small{1024, original.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const int error = errorOf([&] { appendToFile(journal, second); });
        ::setrlimit(RLIMIT_FSIZE, &original);
        appendToFile(journal, third);
        ::_exit(error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second append did not fail with EFBIG";
    // The part of the second record that got in before EFBIG was cut off, so the third follows the
    // first directly.
    EXPECT_EQ(readText(journal), first + third);
}

TEST(AtomicFile, AnAppendCutsATornTailSoEachRecordStandsOnALineOfItsOwn) {
    testing::ScratchFolder folder;
    const auto journal = folder / "show-1.ndjson";
    const std::string torn(5000, 't');
    struct Case {
        std::string before;
        std::string after;
    };
    // Whatever follows the last newline is cut before the record goes on: a first record followed
    // by an unfinished {"b": ends as the first record, then {}, and a file with no newline at all
    // keeps only the new record.
    const std::vector<Case> cases = {
        {"", "{}\n"},        {"{\"a\":1}\n", "{\"a\":1}\n{}\n"},        {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n{}\n"},
        {"{\"b\":", "{}\n"}, {"{\"a\":1}\n" + torn, "{\"a\":1}\n{}\n"}, // the tear is longer than one read back
        {torn, "{}\n"},
    };
    for (const auto& c : cases) {
        writeText(journal, c.before);
        appendToFile(journal, "{}\n");
        EXPECT_EQ(readText(journal), c.after) << c.before.substr(0, 20);
    }
}

// What the journal held when its flush came, and how often the folder was flushed.
std::optional<std::string> journalAtFlush;
// Set by the hooks below and read by the tests; they live on between tests, so each test that uses
// them sets them first.
int folderFlushes = 0;
// The errors the next file and folder flushes fail with; 0 for none.
int fileFlushError = 0;
int folderFlushError = 0;
// Takes a snapshot of the journal as it stands when the flush is asked for, then either fails with
// the chosen error or really flushes.
void watchedFileFlush(int fd, const fs::path& file) {
    journalAtFlush = readFileIfExists(file, std::uintmax_t{1} << 20);
    if (fileFlushError)
        throw fs::filesystem_error("cannot flush file", file, std::error_code(fileFlushError, std::generic_category()));
    flushFileDataToDisk(fd, file);
}
// Only counts and may fail; it never flushes the folder.
void countedFolderFlush(const fs::path& folder) {
    ++folderFlushes;
    if (folderFlushError) {
        throw fs::filesystem_error("cannot flush folder", folder,
                                   std::error_code(folderFlushError, std::generic_category()));
    }
}
// Hands both hooks to appendToFile as its flushes.
constexpr AppendFlushes watchedFlushes{watchedFileFlush, countedFolderFlush};

TEST(AtomicFile, AnAppendIsFlushedBeforeItReturnsAndANewFilesFolderToo) {
    testing::ScratchFolder folder;
    const auto journal = folder / "show-1.ndjson";
    fileFlushError = folderFlushError = 0;
    folderFlushes = 0;
    journalAtFlush.reset();
    // With false no folder flush is asked for, yet creating the file brings one.
    appendToFile(journal, "{\"a\":1}\n", false, watchedFlushes);
    EXPECT_EQ(journalAtFlush, "{\"a\":1}\n");
    EXPECT_EQ(folderFlushes, 1) << "a new file's name was not flushed";

    appendToFile(journal, "{\"b\":2}\n", false, watchedFlushes);
    EXPECT_EQ(journalAtFlush, "{\"a\":1}\n{\"b\":2}\n");
    // An existing file's folder is not flushed again.
    EXPECT_EQ(folderFlushes, 1);
    // A caller that has not flushed the name of a file made before it asks for it.
    appendToFile(journal, "{\"c\":3}\n", true, watchedFlushes);
    EXPECT_EQ(folderFlushes, 2);
}

TEST(AtomicFile, AnAppendWhoseFlushFailsIsCutBackOff) {
    testing::ScratchFolder folder;
    const auto journal = folder / "show-1.ndjson";
    writeText(journal, "{\"a\":1}\n");
    fileFlushError = EIO;
    folderFlushError = 0;
    EXPECT_EQ(errorOf([&] { appendToFile(journal, "{\"b\":2}\n", false, watchedFlushes); }), EIO);
    EXPECT_EQ(journalAtFlush, "{\"a\":1}\n{\"b\":2}\n");
    // The snapshot shows the record was written before the flush; the failed flush cut it back
    // off.
    EXPECT_EQ(readText(journal), "{\"a\":1}\n");

    // The record's flush went through, its file name's did not: the record goes as well.
    fileFlushError = 0;
    folderFlushError = ENOSPC;
    // With true the folder is flushed too, and its ENOSPC removes a record whose own flush
    // succeeded.
    EXPECT_EQ(errorOf([&] { appendToFile(journal, "{\"c\":3}\n", true, watchedFlushes); }), ENOSPC);
    EXPECT_EQ(readText(journal), "{\"a\":1}\n");
    const auto fresh = folder / "show-2.ndjson";
    // A new file whose folder flush fails keeps none of the record and reads back empty.
    EXPECT_EQ(errorOf([&] { appendToFile(fresh, "{\"x\":0}\n", false, watchedFlushes); }), ENOSPC);
    EXPECT_EQ(readText(fresh), "");
    // Reset so later tests run with no injected failure.
    folderFlushError = 0;
}

// Records what the target held when the folder flush came, then fails as a broken disk would.
std::optional<std::string> contentAtFlush;
// Used as writeFileAtomically's folder flush: it records the target's content at that moment and
// then fails with EIO.
void failingFlush(const fs::path& folder) {
    contentAtFlush = readFileIfExists(folder / "show-1.json", anyLimit);
    throw fs::filesystem_error("cannot flush folder", folder, std::error_code(EIO, std::generic_category()));
}

TEST(AtomicFile, AFolderFlushThatFailsAfterTheRenameStillCountsAsDone) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    writeText(target, "previous");
    contentAtFlush.reset();
    EXPECT_NO_THROW(writeFileAtomically(target, "new", 0666, failingFlush));
    // The target already held the new content when the folder flush came, so the rename came
    // first, and the flush's EIO is not thrown to the caller.
    EXPECT_EQ(contentAtFlush, "new") << "the folder was flushed before the rename";
    EXPECT_EQ(readText(target), "new");
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});
}

// Zero when the file cannot be examined.
ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The hidden entries of `folder`: a rewritten file's spare.
std::vector<fs::path> hiddenIn(const fs::path& folder) {
    std::vector<fs::path> hidden;
    for (const auto& name : entriesOf(folder)) {
        if (name.front() == '.') hidden.push_back(folder / name);
    }
    return hidden;
}

TEST(RewrittenFile, EachWriteReplacesTheFileWholeInTheBlocksOfTheOneBefore) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    RewrittenFile file{target};
    std::vector<ino_t> inodes;
    // Each write lands in the file the target was two writes back, so the inodes of the first four
    // writes go A, B, A, B.
    for (const std::string bytes : {"first", "second, longer", "short", "", "and longer again"}) {
        file.write(bytes);
        EXPECT_EQ(readText(target), bytes);
        inodes.push_back(inodeOf(target));
    }
    // Two files take turns; a fresh file for every write would free and allocate blocks each time.
    EXPECT_NE(inodes[0], inodes[1]);
    EXPECT_EQ(inodes[2], inodes[0]);
    EXPECT_EQ(inodes[3], inodes[1]);
    const auto hidden = hiddenIn(folder.path());
    ASSERT_EQ(hidden.size(), 1u);
    // The spare holds what the target held before the last write, here the fourth write's empty
    // text.
    EXPECT_EQ(readText(hidden.front()), "");
    EXPECT_EQ(entriesOf(folder.path()).size(), 2u);
}

TEST(RewrittenFile, ASpareThatIsGoneOrLinkedElsewhereIsNotWrittenInto) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    RewrittenFile file{target};
    file.write("one");
    file.write("two");
    ASSERT_EQ(hiddenIn(folder.path()).size(), 1u);
    // The spare now holds "one" under a second name; the next write must make a fresh spare
    // instead of writing into this one.
    fs::create_hard_link(hiddenIn(folder.path()).front(), folder / "kept.json");
    file.write("three");
    EXPECT_EQ(readText(target), "three");
    EXPECT_EQ(readText(folder / "kept.json"), "one");

    // With the spare gone the write still succeeds.
    for (const auto& spare : hiddenIn(folder.path())) fs::remove(spare);
    file.write("four");
    EXPECT_EQ(readText(target), "four");
    EXPECT_EQ(readText(folder / "kept.json"), "one");
}

TEST(RewrittenFile, AFolderInTheFilesPlaceStaysAndTheWriteFails) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    RewrittenFile file{target};
    file.write("one");
    file.write("two");
    fs::remove(target);
    fs::create_directory(target);
    // A folder in the target's place fails the write with EISDIR; the folder stays and no spare is
    // left behind.
    EXPECT_EQ(errorOf([&] { file.write("three"); }), EISDIR);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});
}

TEST(RewrittenFile, ARevertPutsBackWhatTheLastWriteReplaced) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    RewrittenFile file{target};
    // Nothing stood there before the first write.
    file.write("one");
    file.revert("");
    // The file is removed rather than left holding the empty text passed to the revert.
    EXPECT_FALSE(fs::exists(target));

    // Swapped back out of the spare, which keeps its turn for the next write.
    file.write("one");
    file.write("two");
    const auto swappedIn = inodeOf(target);
    // The spare, still holding "one", is swapped back, so the target's inode changes.
    file.revert("one");
    EXPECT_EQ(readText(target), "one");
    EXPECT_NE(inodeOf(target), swappedIn);
    file.revert("never written");
    EXPECT_EQ(readText(target), "one") << "a second revert undid more than the last write";
    file.write("three");
    EXPECT_EQ(readText(target), "three");
    // The next write goes into the file "two" was in, so the two files keep alternating.
    EXPECT_EQ(inodeOf(target), swappedIn);
    EXPECT_EQ(entriesOf(folder.path()).size(), 2u);

    // A link in the file's place is replaced, not swapped: what it showed is written again.
    const auto elsewhere = folder / "elsewhere.json";
    writeText(elsewhere, "linked");
    const auto linked = folder / "show-2.json";
    fs::create_symlink(elsewhere, linked);
    RewrittenFile overLink{linked};
    overLink.write("new");
    // Over a link the revert writes "linked" into a regular file of its own; the file the link
    // pointed to is untouched.
    overLink.revert("linked");
    EXPECT_EQ(readText(linked), "linked");
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(readText(elsewhere), "linked");
}

TEST(AtomicFile, OnlyTheWritersOwnTemporariesOlderThanTheCutoffAreRemoved) {
    testing::ScratchFolder folder;
    // Files marked old are dated an hour before this cutoff; the rest keep the time of their
    // writing, after it.
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes{1};
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    // Only a hidden target name, then ".tmp-", then exactly sixteen lower-case hex digits counts
    // as the writer's, and only when older than the cutoff.
    const std::vector<Case> cases = {
        {".show-1.json.tmp-0123456789abcdef", true, true},
        {".defaults.json.tmp-fedcba9876543210", true, true},
        {".show-2.json.tmp-0123456789abcdef", false, false}, // a live writer's, maybe
        {".show-3.json.tmp-0123456789ABCDEF", true, false},  // the writer uses lower case
        {".show-4.json.tmp-0123456789abcde", true, false},   // one digit short
        {".show-5.json.tmp-0123456789abcdef0", true, false}, // one digit over
        {"show-6.json.tmp-0123456789abcdef", true, false},   // not hidden
        {".show-7.json.tmq-0123456789abcdef", true, false},
        {".tmp-0123456789abcdef", true, false}, // names no target
        {".hidden", true, false},
        {"show-8.json", true, false},
    };
    for (const auto& c : cases) {
        writeText(folder / c.name, "x");
        if (c.old) fs::last_write_time(folder / c.name, cutoff - std::chrono::hours{1});
    }
    // A folder with a matching name and age is not removed either.
    fs::create_directory(folder / ".show-9.json.tmp-0123456789abcdef");
    fs::last_write_time(folder / ".show-9.json.tmp-0123456789abcdef", cutoff - std::chrono::hours{1});

    removeTemporariesOlderThan(folder.path(), cutoff);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / ".show-9.json.tmp-0123456789abcdef"));
    // A missing folder is no error.
    EXPECT_NO_THROW(removeTemporariesOlderThan(folder / "missing", cutoff));
}

TEST(AtomicFile, TheProcessStartIsThatOfTheProcessItself) {
    const auto beforeFork = fs::file_time_type::clock::now();
    // The optional start time of this process must come before the test began.
    const auto own = processStartTime();
    ASSERT_TRUE(own);
    EXPECT_LT(*own, beforeFork);
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    // A forked child is a process of its own: its start comes after the wait, not with its parent's.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child checks that its own start falls after the 200 ms wait, with 100 ms of margin, and
    // not after the moment it checks.
    if (child == 0) {
        const auto started = processStartTime();
        const auto now = fs::file_time_type::clock::now();
        ::_exit(started && *started > beforeFork + std::chrono::milliseconds{100} && *started <= now ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AtomicFile, LinesAreHandedOutFromTheEnd) {
    testing::ScratchFolder folder;
    const std::string longLine(20000, 'l');
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    };
    // Lines come last first without their newlines; text after the final newline is left out, and
    // a 20000-character line is handed out whole.
    const std::vector<Case> cases = {
        {"a\nb\nc\n", {"c", "b", "a"}},
        {"a\nb\ntorn", {"b", "a"}},
        {"torn", {}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"a\n" + longLine + "\nb\n", {"b", longLine, "a"}},
        {longLine + "\n" + longLine, {longLine}},
    };
    for (const auto& c : cases) {
        writeText(folder / "journal.ndjson", c.content);
        std::vector<std::string> lines;
        readLinesBackwards(folder / "journal.ndjson", [&](std::string_view line) {
            lines.emplace_back(line);
            return false;
        });
        EXPECT_EQ(lines, c.lines) << c.content.substr(0, 40);
    }

    writeText(folder / "journal.ndjson", "a\nb\nc\n");
    std::vector<std::string> untilB;
    // Returning true stops the reading at that line.
    readLinesBackwards(folder / "journal.ndjson", [&](std::string_view line) {
        untilB.emplace_back(line);
        return line == "b";
    });
    EXPECT_EQ(untilB, (std::vector<std::string>{"c", "b"}));
    // A missing file never calls the callback and throws nothing.
    readLinesBackwards(folder / "missing.ndjson", [](std::string_view) {
        ADD_FAILURE() << "a missing file has no lines";
        return true;
    });
}

TEST(AtomicFile, ReadingTellsAMissingFileFromAnUnreadableOne) {
    testing::ScratchFolder folder;
    // A missing file and a path through a regular file both give no value rather than an error.
    EXPECT_FALSE(readFileIfExists(folder / "missing.json", anyLimit));
    writeText(folder / "plain", "x");
    EXPECT_FALSE(readFileIfExists(folder / "plain" / "below.json", anyLimit));
    writeText(folder / "empty.json", "");
    // An empty file gives an empty string, distinct from no value.
    EXPECT_EQ(readFileIfExists(folder / "empty.json", anyLimit), "");
    const std::string large(200000, 'y');
    writeText(folder / "large.json", large);
    EXPECT_EQ(readFileIfExists(folder / "large.json", anyLimit), large);
    // A limit equal to the size is allowed.
    EXPECT_EQ(readFileIfExists(folder / "large.json", large.size()), large);
    fs::create_directory(folder / "folder.json");
    // A folder throws, with FileRefusal::notRegularFile as its code.
    EXPECT_EQ(codeOf([&] { (void)readFileIfExists(folder / "folder.json", anyLimit); }), FileRefusal::notRegularFile);
    // The system's own files say they have no size; they are read to their end all the same.
    const auto status = readFileIfExists("/proc/self/status", anyLimit);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST(AtomicFile, WhatIsNoRegularFileIsRefusedWithoutWaitingOrFollowing) {
    testing::ScratchFolder folder;
    writeText(folder / "real.json", "{\"a\":1}\n");
    fs::create_symlink(folder / "real.json", folder / "link.json");
    fs::create_symlink("/dev/zero", folder / "zero.json");
    fs::create_symlink(folder / "nowhere.json", folder / "dangling.json");
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0644), 0);

    // Links, whether to a regular file, to a device or to nothing, and a FIFO are all refused for
    // reads, backward reads and appends.
    for (const char* name : {"link.json", "zero.json", "dangling.json", "fifo.json"}) {
        SCOPED_TRACE(name);
        const auto file = folder / name;
        testing::FifoPartner reader{file};
        const auto read = testing::within(
            [&] {
                EXPECT_EQ(codeOf([&] { (void)readFileIfExists(file, 1024); }), FileRefusal::notRegularFile);
                EXPECT_EQ(codeOf([&] { readLinesBackwards(file, [](std::string_view) { return true; }); }),
                          FileRefusal::notRegularFile);
            },
            &reader);
        EXPECT_TRUE(read.inTime) << "a read waited";
        testing::FifoPartner writer{file};
        const auto append = testing::within(
            [&] { EXPECT_EQ(codeOf([&] { appendToFile(file, "x\n"); }), FileRefusal::notRegularFile); }, &writer);
        EXPECT_TRUE(append.inTime) << "the append waited";
    }
    // Nothing went through a link, and a dangling one made no file.
    EXPECT_EQ(readText(folder / "real.json"), "{\"a\":1}\n");
    EXPECT_FALSE(fs::exists(folder / "nowhere.json"));

    // A FIFO with a reader of its own is refused as well, and not written into.
    testing::FifoPartner partner{folder / "fifo.json"};
    partner.release();
    EXPECT_EQ(codeOf([&] { appendToFile(folder / "fifo.json", "x\n"); }), FileRefusal::notRegularFile);
}

TEST(AtomicFile, AFileLargerThanTheLimitIsRefusedUnread) {
    testing::ScratchFolder folder;
    const auto file = folder / "big.json";
    { std::ofstream{file}; }
    // Sparse, so a gigabyte of size costs no disk blocks.
    fs::resize_file(file, std::uintmax_t{1} << 30);
    const auto before = testing::bytesRead();
    EXPECT_EQ(codeOf([&] { (void)readFileIfExists(file, std::uintmax_t{1} << 20); }), FileRefusal::tooLarge);
    // Less than 64 KiB was read, so the size was checked before any reading.
    EXPECT_LT(testing::bytesRead() - before, std::uint64_t{1} << 16);
    writeText(file, "12345");
    // Five bytes against a limit of four is refused; against five they are read.
    EXPECT_EQ(codeOf([&] { (void)readFileIfExists(file, 4); }), FileRefusal::tooLarge);
    EXPECT_EQ(readFileIfExists(file, 5), "12345");
    // A file of the system's own whose size says nothing stops at the limit all the same.
    EXPECT_EQ(codeOf([&] { (void)readFileIfExists("/proc/self/status", 16); }), FileRefusal::tooLarge);
}

TEST(RewrittenFile, AFifoInPlaceOfTheSpareIsNotWaitedFor) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    RewrittenFile file{target};
    file.write("one");
    file.write("two");
    const auto spares = hiddenIn(folder.path());
    ASSERT_EQ(spares.size(), 1u);
    fs::remove(spares.front());
    // A FIFO takes the spare's place; opening it to refill would wait for a reader.
    ASSERT_EQ(::mkfifo(spares.front().c_str(), 0644), 0);
    testing::FifoPartner reader{spares.front()};
    const auto third = testing::within([&] { file.write("three"); }, &reader);
    EXPECT_TRUE(third.inTime) << "the refill waited for a reader";
    EXPECT_EQ(third.failure, "");
    EXPECT_EQ(readText(target), "three");
    // The write succeeds and leaves only regular files as spares.
    for (const auto& spare : hiddenIn(folder.path())) EXPECT_TRUE(fs::is_regular_file(spare)) << spare;
}

TEST(RewrittenFile, TheSpareGoesWithTheObject) {
    testing::ScratchFolder folder;
    const auto target = folder / "show-1.json";
    {
        RewrittenFile file{target};
        file.write("one");
        file.write("two");
        file.write("three");
        EXPECT_EQ(hiddenIn(folder.path()).size(), 1u);
    }
    // Destroying the object removes its spare and keeps the last content.
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"show-1.json"});
    EXPECT_EQ(readText(target), "three");
}

} // namespace
} // namespace vorne
