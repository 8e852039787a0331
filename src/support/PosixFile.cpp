/*
 * Wraps POSIX file calls so that an EINTR from a signal is retried, not reported. openRegularFile
 * builds on openRetrying and refuses anything but a regular file with FileRefusal::notRegularFile,
 * and this file defines the error category that names those refusals. Readers and writers then use
 * writeFully, readFullyAt and syncRetrying on the descriptor.
 */
#include "support/PosixFile.hpp"

#include "support/AtomicFile.hpp"

#include <fcntl.h>

namespace vorne {

namespace {

class FileRefusalCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file refusal"; }
    // A value outside the enum falls past the switch to the generic text.
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
        case FileRefusal::notRegularFile: return "not a regular file";
        case FileRefusal::tooLarge: return "file too large to read";
        }
        return "file refused";
    }
};

} // namespace

const std::error_category& fileRefusalCategory() noexcept {
    // A function-local static yields a single category object, and error codes compare categories
    // by that object's identity.
    static const FileRefusalCategory category;
    return category;
}

namespace posixfile {

namespace fs = std::filesystem;

int openRetrying(const fs::path& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        // O_CLOEXEC is added to every open, so a child process started with exec does not inherit
        // the descriptor.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openRegularFile(const fs::path& path, int flags, struct stat& status, std::error_code& error, mode_t mode) {
    const int fd = openRetrying(path, flags | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd < 0) {
        const int failed = errno;
        error = {failed, std::generic_category()};
        // A link says ELOOP; a FIFO opened for writing with no reader, or a socket, says ENXIO.
        struct stat there {};
        // lstat looks at the path itself, so even a link that points at a regular file is reported
        // as refused; any other errno, or a failing lstat, keeps the open's own error.
        if ((failed == ELOOP || failed == ENXIO) && ::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
            error = FileRefusal::notRegularFile;
        }
        return -1;
    }
    // The type is checked on the opened descriptor, so the file cannot be swapped between the
    // check and its use.
    if (::fstat(fd, &status) != 0) {
        error = {errno, std::generic_category()};
    } else if (!S_ISREG(status.st_mode)) {
        error = FileRefusal::notRegularFile;
    } else {
        error.clear();
        return fd;
    }
    ::close(fd);
    return -1;
}

bool isMissing(std::error_code error) {
    // A path through a regular file names no file either.
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

int writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a short write, the rest of the view goes out on the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

bool readFullyAt(int fd, std::string& buffer, off_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const auto got = ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means the file ended before the buffer filled; errno is set to EIO so the
        // caller still gets a reason.
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

int syncRetrying(int fd, bool dataOnly) {
    int result = 0;
    do {
        result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

} // namespace posixfile

} // namespace vorne
