#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vorne {

// The defaults file could not be written; what() says why in Finnish.
class UserDefaultsError : public std::runtime_error {
public:
    UserDefaultsError(std::filesystem::path file, std::error_code code);

    const std::filesystem::path& file() const noexcept { return file_; }
    std::error_code code() const noexcept { return code_; }

private:
    std::filesystem::path file_;
    std::error_code code_;
};

// The per-user defaults: one small JSON object of named values in one file, replaced whole by an
// atomic write. Values are cached in memory, so a value that could not be written stays in use for
// the rest of the run. Used on the main thread only.
class UserDefaults {
public:
    // The file is read once, here; a missing, unreadable or malformed file counts as empty. An
    // unreadable or malformed one is not overwritten: the next write first moves it aside to
    // `brokenFile()`, replacing any copy kept there before.
    explicit UserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME (when absolute), else ~/.config, then "fi.velmor.vorne/defaults.json";
    // the temporary folder stands in when no home folder is known.
    static std::filesystem::path defaultFile();

    const std::filesystem::path& file() const noexcept { return file_; }
    // The file name with ".broken" appended, beside the file.
    std::filesystem::path brokenFile() const;

    // The text stored under the key; none when the key is missing or holds something else.
    std::optional<std::string> string(std::string_view key) const;

    // Stores the text and writes the file. Throws UserDefaultsError when the file could not be
    // written; the value is kept in memory all the same.
    void set(std::string_view key, std::string value);

private:
    void keepBrokenFile();

    std::filesystem::path file_;
    nlohmann::json values_;
    bool fileIsBroken_ = false;
};

} // namespace vorne
