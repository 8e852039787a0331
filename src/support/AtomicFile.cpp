#include "support/AtomicFile.hpp"

#include "support/PosixFile.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vorne {

namespace fs = std::filesystem;
using namespace posixfile;

namespace {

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

constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t temporarySuffixLength = 16;

// Exactly the names `temporaryPath` makes.
bool isTemporaryName(std::string_view name) {
    if (name.size() < 1 + 1 + temporaryMark.size() + temporarySuffixLength || name.front() != '.') return false;
    const auto suffix = name.substr(name.size() - temporarySuffixLength);
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(suffix.begin(), suffix.end(), isHex)) return false;
    return name.substr(name.size() - temporarySuffixLength - temporaryMark.size(), temporaryMark.size()) ==
           temporaryMark;
}

// Start of the process in clock ticks since boot: field 22 of /proc/self/stat, counted after the
// command name, which is in parentheses and may itself hold blanks.
std::optional<long long> startTicksSinceBoot() {
    std::optional<std::string> stat;
    try {
        stat = readFileIfExists("/proc/self/stat", 65536);
    } catch (const fs::filesystem_error&) {
    }
    if (!stat) return std::nullopt;
    const auto nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(nameEnd + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number != 22) continue;
        long long ticks = 0;
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
        if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
        return ticks;
    }
    return std::nullopt;
}

} // namespace

void flushFolderToDisk(const fs::path& folder) {
    const int fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) fail("cannot open folder to flush it", folder, errno);
    Descriptor descriptor{fd};
    if (const int error = syncRetrying(fd)) fail("cannot flush folder", folder, error);
}

std::optional<fs::file_time_type> processStartTime() {
    const auto ticks = startTicksSinceBoot();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    timespec sinceBoot{};
    if (!ticks || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
    using std::chrono::nanoseconds;
    const auto started = nanoseconds{*ticks * (1'000'000'000LL / ticksPerSecond)};
    const auto now = std::chrono::seconds{sinceBoot.tv_sec} + nanoseconds{sinceBoot.tv_nsec};
    return fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(now - started);
}

void removeTemporariesOlderThan(const fs::path& folder, fs::file_time_type cutoff) {
    std::error_code error;
    for (fs::directory_iterator entry{folder, error}, end; !error && entry != end; entry.increment(error)) {
        if (!isTemporaryName(entry->path().filename().string())) continue;
        std::error_code ignored;
        if (!entry->is_regular_file(ignored)) continue;
        const auto changed = entry->last_write_time(ignored);
        if (!ignored && changed < cutoff) fs::remove(entry->path(), ignored);
    }
}

namespace {

// The bytes in a new hidden file beside `target`, flushed to disk; its path. Nothing is left behind
// on failure.
fs::path flushedTemporaryFor(const fs::path& target, std::string_view bytes, unsigned permissions) {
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
    return temporary;
}

void renameOrDiscard(const fs::path& from, const fs::path& target) {
    if (::rename(from.c_str(), target.c_str()) == 0) return;
    const int error = errno;
    ::unlink(from.c_str());
    fail("cannot replace file", target, error);
}

// Without this flush a power cut could still bring the old file back. The new one stands already,
// though, so the write has happened whatever the flush says.
void flushFolderOf(const fs::path& target, FolderFlush flushFolder) {
    try {
        flushFolder(folderOf(target));
    } catch (const fs::filesystem_error&) {
    }
}

// Puts `bytes` into the spare in place and flushes them; false when the spare cannot be reused
// (gone, something other than a regular file under its name, or also reachable under another name,
// which an in-place write would change too).
bool refill(const fs::path& spare, std::string_view bytes, const fs::path& target) {
    struct stat status {};
    std::error_code openError;
    const int fd = openRegularFile(spare, O_WRONLY, status, openError);
    if (fd < 0) {
        // Something else under the spare's name (a FIFO there would have held the open).
        if (openError == FileRefusal::notRegularFile) ::unlink(spare.c_str());
        return false;
    }
    Descriptor descriptor{fd};
    if (status.st_nlink != 1) {
        descriptor.close();
        ::unlink(spare.c_str());
        return false;
    }
    const auto discard = [&](const char* what, int error) {
        descriptor.close();
        ::unlink(spare.c_str());
        fail(what, target, error);
    };
    if (const int error = writeFully(fd, bytes)) discard("cannot write file", error);
    if (status.st_size > static_cast<off_t>(bytes.size()) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        discard("cannot write file", errno);
    }
    // The blocks were there already, so only the data goes to disk; the size is part of it.
    if (const int error = syncRetrying(fd, true)) discard("cannot flush file", error);
    if (const int error = descriptor.close()) {
        ::unlink(spare.c_str());
        fail("cannot close file", target, error);
    }
    return true;
}

} // namespace

void writeFileAtomically(const fs::path& target, std::string_view bytes, unsigned permissions,
                         FolderFlush flushFolder) {
    renameOrDiscard(flushedTemporaryFor(target, bytes, permissions), target);
    flushFolderOf(target, flushFolder);
}

RewrittenFile::RewrittenFile(fs::path target, FolderFlush flushFolder)
    : target_(std::move(target)), flushFolder_(flushFolder) {}

// A stop that runs destructors is a clean one: the spare is of no use to anyone after it.
RewrittenFile::~RewrittenFile() {
    if (spare_) ::unlink(spare_->c_str());
}

void RewrittenFile::write(std::string_view bytes) {
    fs::path written;
    if (spare_ && refill(*spare_, bytes, target_)) {
        written = *spare_;
    } else {
        written = flushedTemporaryFor(target_, bytes, 0666);
    }
    spare_.reset();
    lastWrite_ = LastWrite::none;
    // Only a regular file is swapped; anything else in the target's place meets the rename's verdict.
    struct stat targetStatus {};
    const bool present = ::lstat(target_.c_str(), &targetStatus) == 0;
    if (!present || !S_ISREG(targetStatus.st_mode)) {
        renameOrDiscard(written, target_);
        lastWrite_ = present ? LastWrite::replaced : LastWrite::created;
    } else if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        // The replaced file now goes by the written one's name: the next write's spare.
        spare_ = written;
        lastWrite_ = LastWrite::swapped;
    } else if (errno == ENOENT || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // The target went meanwhile, or a file system that cannot swap two names.
        const bool gone = errno == ENOENT;
        renameOrDiscard(written, target_);
        lastWrite_ = gone ? LastWrite::created : LastWrite::replaced;
    } else {
        const int error = errno;
        ::unlink(written.c_str());
        fail("cannot replace file", target_, error);
    }
    flushFolderOf(target_, flushFolder_);
}

void RewrittenFile::revert(std::string_view previous) {
    const auto last = std::exchange(lastWrite_, LastWrite::none);
    switch (last) {
    case LastWrite::none: return;
    case LastWrite::replaced:
        write(previous);
        lastWrite_ = LastWrite::none;
        return;
    case LastWrite::swapped:
        if (::renameat2(AT_FDCWD, spare_->c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
            lastWrite_ = last;
            fail("cannot put back file", target_, errno);
        }
        break;
    case LastWrite::created:
        if (::unlink(target_.c_str()) != 0 && errno != ENOENT) {
            lastWrite_ = last;
            fail("cannot remove file", target_, errno);
        }
        break;
    }
    flushFolderOf(target_, flushFolder_);
}

void flushFileDataToDisk(int fd, const fs::path& file) {
    if (const int error = syncRetrying(fd, true)) fail("cannot flush file", file, error);
}

namespace {

// Where the last whole line of the file open as `fd` ends: just after its last line feed, or at 0.
off_t endOfLastLine(int fd, off_t size, const fs::path& file) {
    constexpr off_t chunk = 4096;
    std::string piece;
    for (off_t end = size; end > 0;) {
        const off_t start = end > chunk ? end - chunk : 0;
        piece.assign(static_cast<std::size_t>(end - start), '\0');
        if (!readFullyAt(fd, piece, start)) fail("cannot read file", file, errno);
        if (const auto feed = piece.rfind('\n'); feed != std::string::npos) return start + static_cast<off_t>(feed) + 1;
        end = start;
    }
    return 0;
}

void truncateRetrying(int fd, off_t size) {
    while (::ftruncate(fd, size) != 0 && errno == EINTR) {
    }
}

} // namespace

void appendToFile(const fs::path& file, std::string_view bytes, bool flushFolder, const AppendFlushes& flushes) {
    struct stat status {};
    std::error_code openError;
    const int fd = openRegularFile(file, O_RDWR | O_CREAT | O_APPEND, status, openError, 0666);
    if (fd < 0) fail("cannot open file for appending", file, openError);
    Descriptor descriptor{fd};
    // A record that a crash cut short has no line feed; the next one would run on from it and be
    // lost with it.
    const off_t end = endOfLastLine(fd, status.st_size, file);
    if (end != status.st_size && ::ftruncate(fd, end) != 0) fail("cannot cut the torn end of file", file, errno);
    // One write carries the whole record. A regular file takes it whole unless the disk fills or a
    // signal cuts it short; then the rest follows at once, still before anything else is appended.
    if (const int error = writeFully(fd, bytes)) {
        // Bytes of a record that failed half way would run into the next record and spoil it too.
        truncateRetrying(fd, end);
        fail("cannot append to file", file, error);
    }
    // A record its caller could not count on goes again, so the file tells no more than the caller does.
    try {
        flushes.file(fd, file);
        if (flushFolder || end == 0) flushes.folder(folderOf(file));
    } catch (const fs::filesystem_error&) {
        truncateRetrying(fd, end);
        throw;
    }
}

namespace {

// A file's bytes read from its end towards its start, a chunk at a time.
class ChunksFromEnd {
public:
    ChunksFromEnd(int fd, off_t size, const fs::path& file) : fd_(fd), offset_(size), file_(file) {}

    bool atStart() const { return offset_ == 0; }

    // Puts the chunk before the bytes read so far in front of `bytes`.
    void prependNextTo(std::string& bytes) {
        constexpr off_t chunk = 8192;
        const off_t start = offset_ > chunk ? offset_ - chunk : 0;
        std::string piece(static_cast<std::size_t>(offset_ - start), '\0');
        if (!readFullyAt(fd_, piece, start)) fail("cannot read file", file_, errno);
        bytes.insert(0, piece);
        offset_ = start;
    }

private:
    int fd_;
    off_t offset_;
    const fs::path& file_;
};

// Hands the lines after the first line feed of `tail` to `take`, last first, cutting each off once
// handed; true when `take` wanted no more.
bool takeLinesAfterFirstFeed(std::string& tail, const std::function<bool(std::string_view line)>& take) {
    for (auto feed = tail.rfind('\n'); feed != std::string::npos; feed = tail.rfind('\n')) {
        if (take(std::string_view{tail}.substr(feed + 1))) return true;
        tail.resize(feed);
    }
    return false;
}

} // namespace

void readLinesBackwards(const fs::path& file, const std::function<bool(std::string_view line)>& take) {
    struct stat status {};
    std::error_code openError;
    const int fd = openRegularFile(file, O_RDONLY, status, openError);
    if (fd < 0) {
        if (isMissing(openError)) return;
        fail("cannot open file", file, openError);
    }
    Descriptor descriptor{fd};
    ChunksFromEnd chunks{fd, status.st_size, file};

    // Bytes after the last line feed are no whole line.
    std::string tail;
    auto lastFeed = std::string::npos;
    while (lastFeed == std::string::npos) {
        if (chunks.atStart()) return;
        chunks.prependNextTo(tail);
        lastFeed = tail.rfind('\n');
    }
    tail.resize(lastFeed);
    // `tail` now holds the whole lines not yet handed out, back to where reading has reached.
    while (!takeLinesAfterFirstFeed(tail, take)) {
        if (chunks.atStart()) {
            take(tail);
            return;
        }
        chunks.prependNextTo(tail);
    }
}

std::optional<std::string> readFileIfExists(const fs::path& file, std::uintmax_t limit) {
    struct stat status {};
    std::error_code openError;
    const int fd = openRegularFile(file, O_RDONLY, status, openError);
    if (fd < 0) {
        if (isMissing(openError)) return std::nullopt;
        fail("cannot open file", file, openError);
    }
    Descriptor descriptor{fd};
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    if (size > limit) fail("cannot read file", file, FileRefusal::tooLarge);
    std::string content;
    content.reserve(static_cast<std::size_t>(size));
    // To the end of the file rather than to its size: a file of the system's own (under /proc) says
    // it has none. One byte over the limit is enough to tell a file that grew past it.
    char buffer[65536];
    for (;;) {
        const auto left = limit - content.size();
        const auto room = left < sizeof buffer ? left + 1 : sizeof buffer;
        const auto got = ::read(fd, buffer, static_cast<std::size_t>(room));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read file", file, errno);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > limit) fail("cannot read file", file, FileRefusal::tooLarge);
    }
    return content;
}

} // namespace vorne
