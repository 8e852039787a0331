#pragma once

#include <filesystem>
#include <optional>

namespace vorne {

// The two per-user base folders the program keeps files under.
enum class BaseFolder { data, config };

// The program's folder "fi.velmor.vorne" under the base folder, by the XDG base-directory rules:
// $XDG_DATA_HOME or $XDG_CONFIG_HOME when it is an absolute path (a relative one is ignored), else
// ~/.local/share or ~/.config below $HOME, or below the account's home folder when HOME is unset or
// empty. The temporary folder stands in when no home folder is known at all.
std::filesystem::path applicationFolder(BaseFolder base);

// The user's runtime folder, for what lives only as long as the user's processes (the one-instance
// lock and its socket): $XDG_RUNTIME_DIR when it is an absolute path. Without one, a folder
// "fi.velmor.vorne-<uid>" in the temporary folder, made for the user alone; none when that name is
// taken by anything but such a folder (another account's, a link, one others can enter), since what
// the program keeps there must be the user's own.
std::optional<std::filesystem::path> runtimeFolder();

} // namespace vorne
