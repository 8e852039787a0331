#pragma once

#include "model/OfflineShowStore.hpp"
#include "support/AtomicFile.hpp"
#include "support/HttpClient.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The offline store's files: their names and sizes, and how they are read and written in the
// store's own words. Shared by the store's units only.
namespace vorne::storefiles {

constexpr const char* bundlesFolderName = "show-bundles";
constexpr const char* statesFolderName = "live-state";
constexpr const char* journalsFolderName = "journals";

// Nothing the store writes comes near these: a package is what the cloud sent, which the client
// takes up to its largest reply; a live state is a few hundred bytes.
constexpr std::uintmax_t largestPackage = kHttpLargestBody;
constexpr std::uintmax_t largestLiveState = std::uintmax_t{1} << 20;

// A summary is well under a kilobyte; this holds those of a hundred thousand packages.
constexpr const char* summariesFileName = "package-summaries.json";
constexpr std::uintmax_t largestSummaries = std::uintmax_t{256} << 20;
constexpr int summariesVersion = 1;
// Decoded packages kept: the open one and the one opened before it.
constexpr std::size_t openedKept = 2;
// The compact texts of packages kept for replies, together; a tour's worth would not fit in memory.
constexpr std::size_t keptTextsBytes = std::size_t{8} << 20;

inline std::string fileName(std::int64_t showID, const char* extension) {
    return "show-" + std::to_string(showID) + extension;
}

// Runs `work` on one of the store's files with a refusal of what lies there told in the store's
// own words; `limit` is the size the work takes.
template <class Work>
auto inStoreWords(Work work, std::uintmax_t limit = 0) -> decltype(work()) {
    try {
        return work();
    } catch (const std::filesystem::filesystem_error& error) {
        if (error.code() == FileRefusal::notRegularFile) throw OfflineStoreError::notRegularFile(error.path1());
        if (error.code() == FileRefusal::tooLarge) throw OfflineStoreError::fileTooLarge(error.path1(), limit);
        throw;
    }
}

std::optional<std::string> readStoredFile(const std::filesystem::path& file, std::uintmax_t limit);

// Whether a failure lies in the file itself (its bytes, its size, its blocks on the disk, who may
// read it), which no second try mends; not the moment's (no descriptor or memory to spare) nor
// that of something that is no file of the store's at all.
bool isDamagedFile(const std::exception_ptr& failure);

// Moves a file that cannot be read to its name with ".broken" added and gives that name: moved
// rather than removed, so its bytes are still there for whoever wants to look at them; a copy set
// aside before goes.
std::filesystem::path setFileAside(const std::filesystem::path& file);

// Writes `bytes` as the whole of `file`, without waiting for the disk. Whatever lies in the file's
// place that is not a regular file (a link, a FIFO) is refused rather than followed or waited on.
bool writeUnflushed(const std::filesystem::path& file, std::string_view bytes);

// What a kept form answers when the files cannot be looked at: nothing, so the full operation runs
// and reports why.
template <class Read>
std::shared_ptr<const std::string> unlessUnreadable(Read read) {
    try {
        return read();
    } catch (const std::filesystem::filesystem_error&) {
        return nullptr;
    }
}

} // namespace vorne::storefiles
