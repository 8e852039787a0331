#include "app/UserDefaults.hpp"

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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A temporary file beside the target, flushed, then renamed over it: a reader sees the old file or
// the new one, never a part of either. The folder is flushed too so the rename survives a crash.
bool replaceAtomically(const fs::path& file, std::string_view bytes) {
    std::error_code error;
    const fs::path folder = file.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, error);
        if (error) return false;
    }
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(pattern.c_str(), file.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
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
