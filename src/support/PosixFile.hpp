#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// What the file writers and readers share beneath the standard library: descriptors that close
// themselves, opens, reads, writes and flushes that retry when a signal cuts them short.
namespace vorne::posixfile {

[[noreturn]] inline void fail(const char* what, const std::filesystem::path& path, std::error_code error) {
    throw std::filesystem::filesystem_error(what, path, error);
}
[[noreturn]] inline void fail(const char* what, const std::filesystem::path& path, int error) {
    fail(what, path, std::error_code(error, std::generic_category()));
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

int openRetrying(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The descriptor of the regular file at `path`, opened with `flags` and its status in `status`; -1
// with the reason in `error` (the open's errno, or FileRefusal::notRegularFile) otherwise. O_NONBLOCK
// keeps a FIFO from holding the open and changes nothing for a regular file's reads and writes;
// O_NOFOLLOW refuses a link in the file's place.
int openRegularFile(const std::filesystem::path& path, int flags, struct stat& status, std::error_code& error,
                    mode_t mode = 0);

bool isMissing(std::error_code error);

// Returns errno, or 0 when every byte went out.
int writeFully(int fd, std::string_view bytes);

// Fills `buffer` from `offset` on; false with errno set when the read fails or the file got shorter.
bool readFullyAt(int fd, std::string& buffer, off_t offset);

// `dataOnly` leaves out what reading the file back does not need, such as its times.
int syncRetrying(int fd, bool dataOnly = false);

} // namespace vorne::posixfile
