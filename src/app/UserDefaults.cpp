#include "app/UserDefaults.hpp"

#include "support/AtomicFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace vorne {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

nlohmann::json readValues(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return nlohmann::json::object();
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
    auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return nlohmann::json::object();
    return document;
}

// The file holds the pairing code, so only its owner may read it.
bool replaceAtomically(const fs::path& file, std::string_view bytes) {
    try {
        if (!file.parent_path().empty()) fs::create_directories(file.parent_path());
        writeFileAtomically(file, bytes, 0600);
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

} // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)), values_(readValues(file_)) {}

std::filesystem::path UserDefaults::defaultFile() {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else if (auto home = homeFolder()) {
        config = *home / ".config";
    } else {
        std::error_code error;
        config = fs::temp_directory_path(error);
        if (error) config = "/tmp";
    }
    return config / "fi.velmor.vorne" / "defaults.json";
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool UserDefaults::set(std::string_view key, std::string value) {
    values_[std::string(key)] = std::move(value);
    return replaceAtomically(file_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

} // namespace vorne
