#include "app/UserDefaults.hpp"

#include "support/AtomicFile.hpp"
#include "support/Json.hpp"
#include "support/SystemErrorText.hpp"
#include "support/UserFolders.hpp"

#include <system_error>

namespace vorne {

namespace {

namespace fs = std::filesystem;

struct ReadValues {
    nlohmann::json values = nlohmann::json::object();
    // The file is there but gives no object of values.
    bool broken = false;
};

// A few named values; a file far larger is no defaults file of ours and is not read.
constexpr std::uintmax_t largestFile = std::uintmax_t{1} << 20;

ReadValues readValues(const fs::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = readFileIfExists(file, largestFile);
    } catch (const fs::filesystem_error& error) {
        // A folder, a FIFO or a link in the file's place is no file of ours to keep aside.
        return {nlohmann::json::object(), error.code() != FileRefusal::notRegularFile};
    }
    if (!bytes) return {};
    nlohmann::json document;
    try {
        document = parseJson(*bytes);
    } catch (const DecodingError&) {
        return {nlohmann::json::object(), true};
    }
    if (!document.is_object()) return {nlohmann::json::object(), true};
    return {std::move(document), false};
}

} // namespace

UserDefaultsError::UserDefaultsError(std::filesystem::path file, std::error_code code)
    : std::runtime_error("Asetustiedostoa ei voitu kirjoittaa, koska " + describeSystemError(code, ErrorSubject::file) +
                         "."),
      file_(std::move(file)), code_(code) {}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    auto read = readValues(file_);
    values_ = std::move(read.values);
    fileIsBroken_ = read.broken;
}

std::filesystem::path UserDefaults::defaultFile() { return applicationFolder(BaseFolder::config) / "defaults.json"; }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

fs::path UserDefaults::brokenFile() const {
    auto broken = file_;
    broken += ".broken";
    return broken;
}

void UserDefaults::set(std::string_view key, std::string value) {
    values_[std::string(key)] = std::move(value);
    const auto bytes = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    try {
        if (!file_.parent_path().empty()) fs::create_directories(file_.parent_path());
        keepBrokenFile();
        // The file holds the pairing code, so only its owner may read it.
        writeFileAtomically(file_, bytes, 0600);
    } catch (const fs::filesystem_error& error) {
        throw UserDefaultsError(file_, error.code());
    }
}

// What could not be read may still be worth something to its owner.
void UserDefaults::keepBrokenFile() {
    if (!fileIsBroken_) return;
    std::error_code error;
    fs::rename(file_, brokenFile(), error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot keep the unreadable file", file_, brokenFile(), error);
    }
    fileIsBroken_ = false;
}

} // namespace vorne
