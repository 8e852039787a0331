#pragma once

#include <filesystem>

namespace vorne {

// The two per-user base folders the program keeps files under.
enum class BaseFolder { data, config };

// The program's folder "fi.velmor.vorne" under the base folder, by the XDG base-directory rules:
// $XDG_DATA_HOME or $XDG_CONFIG_HOME when it is an absolute path (a relative one is ignored), else
// ~/.local/share or ~/.config below $HOME, or below the account's home folder when HOME is unset or
// empty. The temporary folder stands in when no home folder is known at all.
std::filesystem::path applicationFolder(BaseFolder base);

} // namespace vorne
