/*
 * Finds the per-user folders by the XDG base-directory variables, falling back to the home folder
 * from HOME or the password database and finally to the temporary folder. applicationFolder always
 * yields a path; runtimeFolder makes its fallback folder and yields nothing unless the checks show
 * the folder is the user's own.
 */
#include "support/UserFolders.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorne {

namespace fs = std::filesystem;

namespace {

constexpr const char* applicationFolderName = "fi.velmor.vorne";

std::optional<fs::path> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path{home};
    // getpwuid_r returns 0 with `found` null when the account has no entry, so both are checked.
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return fs::path{found->pw_dir};
    }
    return std::nullopt;
}

std::optional<fs::path> baseFolder(BaseFolder base) {
    const char* variable = base == BaseFolder::data ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME";
    // Only a value starting with '/' counts, so an empty or relative one falls through to the home
    // folder.
    if (const char* value = std::getenv(variable); value && *value == '/') return fs::path{value};
    const auto home = homeFolder();
    if (!home) return std::nullopt;
    return base == BaseFolder::data ? *home / ".local" / "share" : *home / ".config";
}

fs::path temporaryFolder() {
    std::error_code error;
    auto folder = fs::temp_directory_path(error);
    // When no temporary folder can be determined, "/tmp" is used.
    return error ? fs::path{"/tmp"} : folder;
}

} // namespace

fs::path applicationFolder(BaseFolder base) {
    const auto folder = baseFolder(base);
    return (folder ? *folder : temporaryFolder()) / applicationFolderName;
}

std::optional<fs::path> runtimeFolder() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value == '/') return fs::path{value};
    const fs::path folder = temporaryFolder() / (std::string{applicationFolderName} + "-" + std::to_string(::getuid()));
    // Made or found, it is checked the same way: anyone may have made it first in a shared folder.
    ::mkdir(folder.c_str(), 0700);
    struct stat found {};
    // lstat does not follow links, so a symbolic link fails the directory test.
    if (::lstat(folder.c_str(), &found) != 0) return std::nullopt;
    // Any group or other permission bit refuses it: 0755 is refused, 0700 accepted.
    const bool usersOwn = S_ISDIR(found.st_mode) && found.st_uid == ::getuid() && (found.st_mode & 077) == 0;
    return usersOwn ? std::optional{folder} : std::nullopt;
}

} // namespace vorne
