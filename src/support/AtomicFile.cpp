#include "support/AtomicFile.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorne {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes on every way out; a failed close matters only where the caller checks it with `close()`.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    // Returns errno of a failed close, 0 on success.
    int close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

int openRetrying(const fs::path& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Returns errno, or 0 when every byte went out.
int writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int syncRetrying(int fd) {
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

fs::path folderOf(const fs::path& file) {
    auto folder = file.parent_path();
    return folder.empty() ? fs::path{"."} : folder;
}

// Hidden and without the target's extension, so a listing of the folder that skips hidden entries
// or filters by extension never takes a leftover for a real file.
fs::path temporaryPath(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return folderOf(target) / ("." + target.filename().string() + ".tmp-" + suffix);
}

void syncFolder(const fs::path& folder) {
    const int fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) fail("cannot open folder to flush it", folder, errno);
    Descriptor descriptor{fd};
    if (const int error = syncRetrying(fd)) fail("cannot flush folder", folder, error);
}

} // namespace

void writeFileAtomically(const fs::path& target, std::string_view bytes, unsigned permissions) {
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryPath(target);
        fd = openRetrying(temporary, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(permissions));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail("cannot create temporary file", temporary, errno);

    Descriptor descriptor{fd};
    const auto discard = [&](const char* what, int error) {
        descriptor.close();
        ::unlink(temporary.c_str());
        fail(what, target, error);
    };
    if (const int error = writeFully(fd, bytes)) discard("cannot write file", error);
    if (const int error = syncRetrying(fd)) discard("cannot flush file", error);
    if (const int error = descriptor.close()) {
        ::unlink(temporary.c_str());
        fail("cannot close file", target, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot replace file", target, error);
    }
    // The new file is in place; without this flush a power cut could still bring the old one back.
    syncFolder(folderOf(target));
}

void appendToFile(const fs::path& file, std::string_view bytes) {
    const int fd = openRetrying(file, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0) fail("cannot open file for appending", file, errno);
    Descriptor descriptor{fd};
    // One write carries the whole record. A regular file takes it whole unless the disk fills or a
    // signal cuts it short; then the rest follows at once, still before anything else is appended.
    if (const int error = writeFully(fd, bytes)) fail("cannot append to file", file, error);
}

std::optional<std::string> readFileIfExists(const fs::path& file) {
    const int fd = openRetrying(file, O_RDONLY);
    if (fd < 0) {
        // A path through a regular file names no file either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail("cannot open file", file, errno);
    }
    Descriptor descriptor{fd};
    std::string content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read file", file, errno);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

} // namespace vorne
