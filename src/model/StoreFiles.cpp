/*
 * Reads, classifies, writes and sets aside the offline store's files. Reading goes through
 * `inStoreWords`, so refusals of a file surface as `OfflineStoreError`. `isDamagedFile` sorts
 * failures into those of the file itself and those of the moment. A file judged damaged can be
 * moved away with `setFileAside`.
 */
#include "model/StoreFiles.hpp"

#include "support/Json.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorne::storefiles {

namespace fs = std::filesystem;

std::optional<std::string> readStoredFile(const fs::path& file, std::uintmax_t limit) {
    // A missing file gives none; a file over `limit` becomes `fileTooLarge` carrying that limit.
    return inStoreWords([&] { return readFileIfExists(file, limit); }, limit);
}

bool isDamagedFile(const std::exception_ptr& failure) {
    try {
        // The failure is rethrown so its type and code can be examined.
        std::rethrow_exception(failure);
    } catch (const DecodingError&) {
        return true;
    } catch (const OfflineStoreError& error) {
        return error.kind() == OfflineStoreError::Kind::fileTooLarge;
    } catch (const fs::filesystem_error& error) {
        const auto code = error.code();
        // I/O errors and refused access count as damage; other codes, such as running out of
        // descriptors, do not.
        return code == std::errc::io_error || code == std::errc::permission_denied ||
               code == std::errc::operation_not_permitted;
    } catch (...) {
        return false;
    }
}

bool writeUnflushed(const fs::path& file, std::string_view bytes) {
    // `O_NOFOLLOW` refuses a symbolic link, and `O_NONBLOCK` keeps a FIFO from holding the open.
    // The file is truncated only after `fstat` shows it is regular.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat status {};
    bool written = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a write of zero bytes ends the loop as a failure.
        if (wrote < 0 && errno == EINTR) continue;
        written = wrote > 0;
        if (written) done += std::size_t(wrote);
    }
    ::close(fd);
    return written;
}

fs::path setFileAside(const fs::path& file) {
    auto broken = file;
    broken += ".broken";
    // A file already at the ".broken" name is replaced; a failed rename throws.
    fs::rename(file, broken);
    return broken;
}

} // namespace vorne::storefiles
