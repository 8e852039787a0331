#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

// Whole-file I/O that a crash cannot leave half done. Every failure is a
// std::filesystem::filesystem_error carrying the platform's errno and the path, or one of the
// refusals below.
//
// What lies at a path that is read, rewritten in place or appended to is outside input: it is opened
// so that the open cannot block (a FIFO would hold it until someone opened the other end) and does
// not follow a link in the file's own place, and it is checked to be a regular file before anything
// reads or writes it (a device such as /dev/zero never ends). The folders on the way may be links.
namespace vorne {

// Why a file that is there was not read or written. A filesystem_error carries it as its code.
enum class FileRefusal {
    notRegularFile = 1, // a link, a folder, a FIFO, a socket or a device
    tooLarge,           // larger than the reader takes
};
const std::error_category& fileRefusalCategory() noexcept;
inline std::error_code make_error_code(FileRefusal refusal) noexcept {
    return {static_cast<int>(refusal), fileRefusalCategory()};
}

// Replaces `target` whole: the bytes go to a hidden temporary file in the same folder, which is
// flushed to disk, renamed over the target, and then the folder itself is flushed so the rename
// survives a power cut. A reader sees the old file or the new one, never a mixture. On failure
// the previous file is left as it was and the temporary file is removed. Once the rename has
// happened the write is done: a failure to flush the folder afterwards is not reported, since the
// new file already stands and a caller told otherwise would act on a state that is not on disk.
// `permissions` are those of a new file before the umask; a file holding a secret passes 0600.
// `flushFolder` is the last step; tests pass one that fails.
using FolderFlush = void (*)(const std::filesystem::path& folder);
void flushFolderToDisk(const std::filesystem::path& folder);
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned permissions = 0666,
                         FolderFlush flushFolder = flushFolderToDisk);

// Replaces one file whole, again and again, with the same guarantees as `writeFileAtomically`,
// but keeps each replaced file as a hidden spare beside it for the next write: the bytes go into the
// spare's blocks, which are flushed, and the two names are swapped in one step before the folder is
// flushed. A write that allocates and frees no blocks saves the disk a journal commit and a discard.
// Where the spare has gone or is linked elsewhere, the target is still missing, or the file system
// cannot swap names, it writes a new temporary file and renames it as `writeFileAtomically` does.
// While the object lives, each target thus has one hidden temporary beside it, which goes with the
// object; one that a killed process left behind is swept by a later process as a leftover. One
// writer at a time: the caller serializes the calls.
class RewrittenFile {
public:
    explicit RewrittenFile(std::filesystem::path target, FolderFlush flushFolder = flushFolderToDisk);
    ~RewrittenFile();
    RewrittenFile(const RewrittenFile&) = delete;
    RewrittenFile& operator=(const RewrittenFile&) = delete;
    void write(std::string_view bytes);
    // Undoes the last write with the same guarantees: a swapped-in file is swapped back out (the spare
    // still holds the one it replaced, so this needs no room on the disk), a file that was missing
    // before is removed, and otherwise `previous`, what the target held before, is written again.
    void revert(std::string_view previous);

private:
    enum class LastWrite { none, swapped, replaced, created };

    std::filesystem::path target_;
    FolderFlush flushFolder_;
    std::optional<std::filesystem::path> spare_;
    LastWrite lastWrite_ = LastWrite::none;
};

// Removes from `folder` the temporary files that `writeFileAtomically` makes (hidden, named after
// their target and ending in ".tmp-" and 16 hexadecimal digits) whose last change came before
// `cutoff`. Nothing else is touched, and a failure only leaves a leftover in place.
void removeTemporariesOlderThan(const std::filesystem::path& folder, std::filesystem::file_time_type cutoff);

// When this process started, to tell a crashed writer's leftovers from a live writer's temporaries;
// nothing when the system does not say.
std::optional<std::filesystem::file_time_type> processStartTime();

// Flushes what was written to an open file to disk, with the size a reader needs but not its times.
using FileFlush = void (*)(int fd, const std::filesystem::path& file);
void flushFileDataToDisk(int fd, const std::filesystem::path& file);

// The flushes an append makes before it counts as done; tests pass ones that fail or wait.
struct AppendFlushes {
    FileFlush file = flushFileDataToDisk;
    FolderFlush folder = flushFolderToDisk;
};

// Adds `bytes` at the end of `file` (created when missing) with one write to a descriptor opened
// for appending, so a record is never split by another writer. Bytes after the file's last line
// feed, what a crash left of a record, are cut off first, so each record stands on a line of its
// own. The bytes are on the disk when the call returns, and so is the file's name when the file held
// nothing before or `flushFolder` asks for it (a caller's first append to a file it did not make).
// A write or flush that fails is cut back off, so the file ends where it ended before. Anything but
// a regular file in the file's place is refused.
void appendToFile(const std::filesystem::path& file, std::string_view bytes, bool flushFolder = false,
                  const AppendFlushes& flushes = {});

// Hands the lines of `file` that end with a line feed to `take`, last line first and without its
// line feed, until `take` returns true. The file is read from its end, so a long file costs only
// its tail. A missing file has no lines; anything but a regular file is refused.
void readLinesBackwards(const std::filesystem::path& file, const std::function<bool(std::string_view line)>& take);

// The whole content of `file`; nothing when there is no such file. Anything but a regular file is
// refused, and so is a file of more than `limit` bytes, without reading it; no more than `limit`
// bytes are ever taken, however the file grows meanwhile.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file, std::uintmax_t limit);

} // namespace vorne

template <>
struct std::is_error_code_enum<vorne::FileRefusal> : std::true_type {};
