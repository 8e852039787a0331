/*
 * Tests UserDefaults through its path constructor, string(key) and set(key, value), then inspects
 * the file on disk. The fixture gives each test a fresh folder in the temp directory. The tests
 * cover values that survive into a new instance, values of another kind that are written back
 * untouched, owner-only permissions and no leftover temporary file. They also cover write failures
 * thrown as UserDefaultsError while the value stays in memory, and unreadable files kept aside as
 * "defaults.json.broken". The last cases check that FIFOs and huge files are neither waited on nor
 * read, and that the default path follows XDG_CONFIG_HOME and HOME.
 */
#include "app/UserDefaults.hpp"
#include "common/Fifo.hpp"
#include "common/ProcessGauges.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace vorne {
namespace {

namespace fs = std::filesystem;

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name makes the folder unique for each run and test.
        // remove_all first clears anything left by an earlier run that had the same id.
        root_ = fs::temp_directory_path() / ("vorne-defaults-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // The error_code overload keeps TearDown from throwing when the folder cannot be removed.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Writes in binary mode so the bytes land exactly as given, including the invalid and empty
    // contents used below.
    static void write(const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path root_;
};

TEST_F(UserDefaultsTest, ValueSurvivesIntoANewInstanceAndOtherKeysStay) {
    // The seed is written in root_ and copied in, so the folder of the defaults file holds only
    // that file, which the entry count below relies on.
    const auto file = root_ / "fi.velmor.vorne" / "defaults.json";
    write(root_ / "seed.json", R"({"other.key": 7, "name": "kept"})");
    fs::create_directories(file.parent_path());
    fs::copy_file(root_ / "seed.json", file);

    UserDefaults first(file);
    EXPECT_NO_THROW(first.set("fi.velmor.bravik-gignet.pairing-token.v1", "0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(first.string("fi.velmor.bravik-gignet.pairing-token.v1"), "0123456789abcdef0123456789abcdef");

    // A second instance made from the same path can only see the token if set wrote it to disk.
    UserDefaults second(file);
    EXPECT_EQ(second.string("fi.velmor.bravik-gignet.pairing-token.v1"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(second.string("name"), "kept");
    // A value of another kind reads as none but is written back untouched.
    EXPECT_EQ(second.string("other.key"), std::nullopt);
    ASSERT_NO_THROW(second.set("name", "changed"));
    std::ifstream in(file);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The search looks for the exact text `"other.key": 7`, so it also holds the writer to this
    // spacing and to keeping the number a number.
    EXPECT_NE(bytes.find("\"other.key\": 7"), std::string::npos) << bytes;

    // Only the file itself is left in the folder, readable by its owner alone.
    std::size_t entries = 0;
    // A count of one shows that the write left no temporary file beside the target.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(UserDefaultsTest, MissingOrMalformedFileReadsAsEmpty) {
    // The four contents are empty, not JSON, a JSON array instead of an object, and a cut-off
    // object. Each must read as no value, and a set must replace it with a readable file.
    for (const std::string bytes : {"", "not json", "[\"a\"]", "{\"key\": "}) {
        const auto file = root_ / "defaults.json";
        write(file, bytes);
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.string("key"), std::nullopt) << bytes;
        EXPECT_NO_THROW(defaults.set("key", "value"));
        EXPECT_EQ(UserDefaults(file).string("key"), "value") << bytes;
    }
    // A path whose folder does not exist also reads as no value; no set is tried on it.
    EXPECT_EQ(UserDefaults(root_ / "absent" / "defaults.json").string("key"), std::nullopt);
}

TEST_F(UserDefaultsTest, FailedReplaceKeepsTheValueInMemoryAndLeavesNoTemporaryFile) {
    // A folder standing where the file should be: the rename fails even for root.
    const auto file = root_ / "defaults.json";
    // The child makes the folder in the file's place non-empty, so no rename can replace it.
    fs::create_directories(file / "occupied");
    UserDefaults defaults(file);
    // The thrown set still stores the value in memory, which the next line reads back.
    EXPECT_THROW(defaults.set("key", "value"), UserDefaultsError);
    EXPECT_EQ(defaults.string("key"), "value");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++entries;
    // The single entry is the occupying folder, so the failed write removed its temporary file.
    EXPECT_EQ(entries, 1u);
}

TEST_F(UserDefaultsTest, WriteFailsWhenTheFolderIsAFile) {
    write(root_ / "plain", "x");
    // The parent of the target is a regular file, so the folder cannot be made.
    UserDefaults defaults(root_ / "plain" / "defaults.json");
    try {
        defaults.set("key", "value");
        ADD_FAILURE() << "the write did not fail";
    } catch (const UserDefaultsError& error) {
        // The message is compared verbatim, so any change to its wording must be made here too.
        EXPECT_EQ(std::string{error.what()},
                  "Asetustiedostoa ei voitu kirjoittaa, koska kansion paikalla on tiedosto.");
        // file() names the intended defaults file, not the blocking parent.
        EXPECT_EQ(error.file(), root_ / "plain" / "defaults.json");
    }
    // As in the failed rename, the value stays readable in memory after the throw.
    EXPECT_EQ(defaults.string("key"), "value");
}

TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsKeptAsideBeforeTheNextWrite) {
    const auto file = root_ / "defaults.json";
    const auto broken = root_ / "defaults.json.broken";
    // Each case finds the copy of the case before it, which it replaces.
    std::optional<std::string> kept;
    // The last case is a well-formed object whose string holds a byte that is not valid UTF-8, so
    // it counts as unreadable too.
    for (const std::string bytes : {"", "not json", "[\"a\"]", "{\"key\": ", "{\"key\": \"\xff\"}"}) {
        SCOPED_TRACE(bytes);
        write(file, bytes);
        UserDefaults defaults(file);
        // The check runs before set, so it shows that the constructor moves nothing. On the first
        // pass no copy exists yet and `kept` is empty.
        EXPECT_EQ(fs::exists(broken) ? std::optional{read(broken)} : std::nullopt, kept)
            << "moved before anything was written";
        defaults.set("key", "value");
        // After the first write the copy holds exactly the unreadable bytes.
        EXPECT_EQ(read(broken), bytes);
        kept = bytes;
        EXPECT_EQ(UserDefaults(file).string("key"), "value");
        // A file that reads well is replaced without a copy: the kept one stays the broken one.
        UserDefaults(file).set("key", "other");
        // A second set on a readable file must leave the earlier copy as it was.
        EXPECT_EQ(read(broken), bytes);
    }
    // A missing file leaves no copy either.
    fs::remove(broken);
    // With both files gone, a write creates the file from nothing, and no copy may appear.
    fs::remove(file);
    UserDefaults(file).set("key", "value");
    EXPECT_FALSE(fs::exists(broken));
}

TEST_F(UserDefaultsTest, AFifoOrAHugeFileInTheFilesPlaceReadsAsEmptyAtOnce) {
    const auto file = root_ / "defaults.json";
    // A FIFO in the file's place: opening it for reading would wait until some writer opened the
    // other end.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // The partner is used only if the read is still running after within's bound, so the test
    // cannot hang.
    testing::FifoPartner partner{file};
    std::optional<std::string> value = "unread";
    const auto read = testing::within([&] { value = UserDefaults(file).string("key"); }, &partner);
    // Being in time means UserDefaults did not wait in the open for a writer.
    ASSERT_TRUE(read.inTime) << "reading the defaults waited for a writer";
    EXPECT_EQ(read.failure, "");
    EXPECT_EQ(value, std::nullopt);
    // What the write puts in its place is a file of its own.
    UserDefaults(file).set("key", "value");
    // The write must replace the FIFO with a regular file, not write into the pipe.
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(UserDefaults(file).string("key"), "value");

    // Far larger than any defaults file: not read at all, and kept aside before the next write.
    fs::remove(file);
    write(file, R"({"key": "kept"})");
    // 64 << 20 bytes is 64 MiB; the valid JSON at the start is followed by zero bytes from the
    // resize.
    fs::resize_file(file, std::uintmax_t{64} << 20);
    const auto before = testing::bytesRead();
    UserDefaults huge(file);
    // bytesRead counts every read the process makes, so the 1 MiB bound leaves room for other
    // reads while still showing the 64 MiB file was not read through.
    EXPECT_LT(testing::bytesRead() - before, std::uint64_t{1} << 20) << "the huge file was read";
    EXPECT_EQ(huge.string("key"), std::nullopt);
    huge.set("key", "value");
    // The oversized file is kept aside whole, at its full 64 MiB, before the new one is written.
    EXPECT_EQ(fs::file_size(root_ / "defaults.json.broken"), std::uintmax_t{64} << 20);
    EXPECT_EQ(UserDefaults(file).string("key"), "value");
}

TEST_F(UserDefaultsTest, DefaultFileFollowsTheConfigFolder) {
    // Saves both variables, including whether each was unset, so they can be restored at the end.
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> xdg = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
    const char* savedHome = std::getenv("HOME");
    const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;

    ::setenv("HOME", "/home/crew", 1);
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    // An absolute XDG_CONFIG_HOME is used as the configuration folder directly.
    EXPECT_EQ(UserDefaults::defaultFile(), fs::path("/srv/config/fi.velmor.vorne/defaults.json"));
    // A relative folder is not a configuration folder by the XDG rules.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // The relative value is ignored and the path falls back to HOME plus ".config".
    EXPECT_EQ(UserDefaults::defaultFile(), fs::path("/home/crew/.config/fi.velmor.vorne/defaults.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults::defaultFile(), fs::path("/home/crew/.config/fi.velmor.vorne/defaults.json"));

    // Restores each variable, or unsets it if it was unset before.
    if (xdg)
        ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (home)
        ::setenv("HOME", home->c_str(), 1);
    else
        ::unsetenv("HOME");
}

} // namespace
} // namespace vorne
