/*
 * Checks how the application's folders are chosen from the environment. An absolute XDG_DATA_HOME
 * or XDG_CONFIG_HOME is used as the base. Otherwise HOME is used as given with .local/share or
 * .config, and failing that, the home folder from the account's password entry. The runtime folder
 * is XDG_RUNTIME_DIR, or else a per-user folder made under TMPDIR with mode 0700; a folder there
 * that is open to others or is a link is refused. Each EnvironmentVariable is scoped in a block,
 * so each case starts from its own settings.
 */
#include "support/UserFolders.hpp"
#include "common/EnvironmentVariable.hpp"
#include "common/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vorne {
namespace {

using testing::EnvironmentVariable;
namespace fs = std::filesystem;

fs::path passwordEntryHome() {
    // A missing entry or home gives an empty path, which the test refuses before using it.
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path{};
}

struct FolderCase {
    const char* xdg;  // nullptr: unset
    const char* home; // nullptr: unset
    fs::path dataFolder;
    fs::path configFolder;
};

TEST(UserFolders, FollowTheBaseDirectoryRules) {
    const auto account = passwordEntryHome();
    // The last two cases expect the account's own home folder, so one must exist.
    ASSERT_FALSE(account.empty());
    const FolderCase cases[] = {
        {"/srv/base", "/home/crew", "/srv/base/fi.velmor.vorne", "/srv/base/fi.velmor.vorne"},
        // A relative or empty base folder is no base folder at all.
        {"relative/base", "/home/crew", "/home/crew/.local/share/fi.velmor.vorne",
         "/home/crew/.config/fi.velmor.vorne"},
        {"", "/home/crew", "/home/crew/.local/share/fi.velmor.vorne", "/home/crew/.config/fi.velmor.vorne"},
        {nullptr, "/home/crew", "/home/crew/.local/share/fi.velmor.vorne", "/home/crew/.config/fi.velmor.vorne"},
        // The home folder stands as it is given.
        {nullptr, "crew", "crew/.local/share/fi.velmor.vorne", "crew/.config/fi.velmor.vorne"},
        // Without one, the account's own home folder.
        {nullptr, "", account / ".local/share/fi.velmor.vorne", account / ".config/fi.velmor.vorne"},
        {nullptr, nullptr, account / ".local/share/fi.velmor.vorne", account / ".config/fi.velmor.vorne"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("XDG ") + (c.xdg ? c.xdg : "(unset)") + ", HOME " + (c.home ? c.home : "(unset)"));
        // HOME stays set for both blocks below, while each block sets only the XDG variable under
        // test.
        EnvironmentVariable home("HOME", c.home);
        {
            EnvironmentVariable data("XDG_DATA_HOME", c.xdg);
            // The other base variable is unset so it cannot affect the folder being checked.
            EnvironmentVariable config("XDG_CONFIG_HOME", nullptr);
            EXPECT_EQ(applicationFolder(BaseFolder::data), c.dataFolder);
        }
        {
            EnvironmentVariable data("XDG_DATA_HOME", nullptr);
            EnvironmentVariable config("XDG_CONFIG_HOME", c.xdg);
            EXPECT_EQ(applicationFolder(BaseFolder::config), c.configFolder);
        }
    }
}

TEST(UserFolders, TheRuntimeFolderIsTheSessionsOrOneOfTheUsersOwn) {
    {
        EnvironmentVariable runtime("XDG_RUNTIME_DIR", "/run/user/4242");
        EXPECT_EQ(runtimeFolder(), fs::path("/run/user/4242"));
    }
    testing::ScratchFolder temporary;
    // TMPDIR points into the scratch folder so the fallback runtime folder is made where the test
    // can inspect it.
    EnvironmentVariable tmpdir("TMPDIR", temporary.path().c_str());
    // The name ends in the user id, for example "-1000" for uid 1000.
    const fs::path own = temporary / ("fi.velmor.vorne-" + std::to_string(::getuid()));
    // Unset, empty and relative values are all unusable. The second and third passes find the
    // folder the first one made, and it must still be accepted.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "run/user/4242"}) {
        SCOPED_TRACE(unusable ? unusable : "(unset)");
        EnvironmentVariable runtime("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(runtimeFolder(), own);
        struct stat made {};
        // lstat, not stat, so a symbolic link would not pass as a directory.
        ASSERT_EQ(::lstat(own.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        // Only the owner may read, write or enter the folder.
        EXPECT_EQ(made.st_mode & 0777, 0700u);
    }

    EnvironmentVariable runtime("XDG_RUNTIME_DIR", nullptr);
    // Someone else's making: open to others, or a link to a folder of theirs.
    ::chmod(own.c_str(), 0755);
    // Mode 0755 alone is enough for the existing folder to be refused.
    EXPECT_EQ(runtimeFolder(), std::nullopt);
    fs::remove(own);
    fs::create_directory(temporary / "elsewhere");
    ::chmod((temporary / "elsewhere").c_str(), 0700);
    // The target has the right mode, but the link itself still makes the folder unusable.
    fs::create_directory_symlink(temporary / "elsewhere", own);
    EXPECT_EQ(runtimeFolder(), std::nullopt);
}

} // namespace
} // namespace vorne
