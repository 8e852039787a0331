#include "model/OfflineShowStore.hpp"

#include "support/AtomicFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorne {

namespace fs = std::filesystem;

namespace {

constexpr const char* appFolderName = "fi.velmor.vorne";
constexpr const char* bundlesFolderName = "show-bundles";
constexpr const char* statesFolderName = "live-state";
constexpr const char* journalsFolderName = "journals";

std::string fileName(std::int64_t showID, const char* extension) {
    return "show-" + std::to_string(showID) + extension;
}

// The XDG base-directory rules: a relative value of the variable is ignored.
std::optional<fs::path> userDataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path{data};
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path{home} / ".local" / "share";
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir == '/') {
        return fs::path{found->pw_dir} / ".local" / "share";
    }
    return std::nullopt;
}

fs::path temporaryFolder() {
    std::error_code error;
    auto folder = fs::temp_directory_path(error);
    return error ? fs::path{"/tmp"} : folder;
}

} // namespace

// ---- OfflineStoreError ---------------------------------------------------------------------------

OfflineStoreError::OfflineStoreError(Kind kind, std::int64_t showID, const std::string& description)
    : std::runtime_error(description), kind_(kind), showID_(showID) {}

OfflineStoreError OfflineStoreError::missingBundle(std::int64_t showID) {
    return OfflineStoreError(Kind::missingBundle, showID,
                             "Keikan " + std::to_string(showID) + " paikallista pakettia ei löydy.");
}

// ---- Construction and paths ----------------------------------------------------------------------

fs::path OfflineShowStore::defaultRootURL() {
    const auto base = userDataFolder();
    return (base ? *base : temporaryFolder()) / appFolderName;
}

OfflineShowStore::OfflineShowStore(asio::any_io_executor poolExecutor, std::optional<fs::path> rootURL)
    : rootURL_(rootURL ? std::move(*rootURL) : defaultRootURL()), strand_(asio::make_strand(poolExecutor)) {}

fs::path OfflineShowStore::bundleURL(std::int64_t showID) const {
    return rootURL_ / bundlesFolderName / fileName(showID, ".json");
}
fs::path OfflineShowStore::stateURL(std::int64_t showID) const {
    return rootURL_ / statesFolderName / fileName(showID, ".json");
}
fs::path OfflineShowStore::journalURL(std::int64_t showID) const {
    return rootURL_ / journalsFolderName / fileName(showID, ".ndjson");
}

void OfflineShowStore::prepareDirectories() const {
    for (const auto& folder : {rootURL_, rootURL_ / bundlesFolderName, rootURL_ / statesFolderName,
                               rootURL_ / journalsFolderName}) {
        fs::create_directories(folder);
    }
}

void OfflineShowStore::sweepOnce(const char* folderName) {
    if (!sweptFolders_.insert(folderName).second) return;
    // A temporary younger than this process may belong to another live writer.
    if (const auto started = processStartTime()) removeTemporariesOlderThan(rootURL_ / folderName, *started);
}

// ---- Bodies shared by more than one operation; the caller holds the lock -------------------------

OfflineShowStore::KeptPackage* OfflineShowStore::keptPackage(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            throw fs::filesystem_error("cannot read file status", file, std::error_code{errno, std::generic_category()});
        }
        kept_.erase(file);
        return nullptr;
    }
    const FileIdentity identity{status.st_ino, status.st_size, status.st_mtim};
    if (const auto found = kept_.find(file); found != kept_.end() && found->second.identity == identity) {
        return &found->second;
    }
    // The identity is taken before the read: a file replaced in between is only read once more.
    kept_.erase(file);
    const auto bytes = readFileIfExists(file);
    if (!bytes) return nullptr;
    auto bundle = std::make_shared<const OfflineShowBundle>(decodeJson<OfflineShowBundle>(*bytes));
    return &kept_.insert_or_assign(file, KeptPackage{identity, std::move(bundle), nullptr, std::nullopt}).first->second;
}

std::vector<OfflineShowStore::KeptPackage*> OfflineShowStore::keptPackagesNow() {
    prepareDirectories();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(rootURL_ / bundlesFolderName)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with('.')) continue;
        if (entry.path().extension() != ".json") continue;
        files.push_back(entry.path());
    }
    // The directory's own order differs between file systems; a fixed one keeps ties and the
    // first failure reported the same everywhere.
    std::sort(files.begin(), files.end());

    std::vector<KeptPackage*> packages;
    packages.reserve(files.size());
    for (const auto& file : files) {
        auto* kept = keptPackage(file);
        // Gone between the listing and the read: the listing no longer holds.
        if (!kept) {
            throw fs::filesystem_error("cannot open file", file,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        packages.push_back(kept);
    }
    // Packages that left the folder are not kept either.
    std::erase_if(kept_, [&](const auto& entry) { return !std::binary_search(files.begin(), files.end(), entry.first); });
    std::stable_sort(packages.begin(), packages.end(), [](const KeptPackage* a, const KeptPackage* b) {
        if (a->bundle->show.gigDate != b->bundle->show.gigDate) return a->bundle->show.gigDate < b->bundle->show.gigDate;
        return a->bundle->show.id < b->bundle->show.id;
    });
    return packages;
}

std::vector<std::shared_ptr<const OfflineShowBundle>> OfflineShowStore::loadBundlesNow() {
    std::vector<std::shared_ptr<const OfflineShowBundle>> bundles;
    for (const auto* kept : keptPackagesNow()) bundles.push_back(kept->bundle);
    return bundles;
}

std::shared_ptr<const OfflineShowBundle> OfflineShowStore::loadBundleNow(std::int64_t showID) {
    const auto* kept = keptPackage(bundleURL(showID));
    if (!kept) throw OfflineStoreError::missingBundle(showID);
    return kept->bundle;
}

// ---- Blocking forms: each is one whole operation under the lock ----------------------------------

void OfflineShowStore::Blocking::saveBundle(const OfflineShowBundle& bundle) {
    std::lock_guard lock{store_.mutex_};
    store_.prepareDirectories();
    store_.sweepOnce(bundlesFolderName);
    const auto file = store_.bundleURL(bundle.show.id);
    // Dropped first: even a failed write may have replaced the file.
    store_.kept_.erase(file);
    writeFileAtomically(file, writeSortedPretty(toJson(bundle)));
}

std::vector<OfflineShowBundle> OfflineShowStore::Blocking::loadBundles() {
    std::lock_guard lock{store_.mutex_};
    std::vector<OfflineShowBundle> bundles;
    for (const auto& bundle : store_.loadBundlesNow()) bundles.push_back(*bundle);
    return bundles;
}

OfflineShowBundle OfflineShowStore::Blocking::loadBundle(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    return *store_.loadBundleNow(showID);
}

std::shared_ptr<const OfflineShowBundle> OfflineShowStore::Blocking::sharedBundle(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    return store_.loadBundleNow(showID);
}

std::string OfflineShowStore::Blocking::exportBundle(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    return writeSortedPretty(toJson(*store_.loadBundleNow(showID)));
}

std::shared_ptr<const std::string> OfflineShowStore::Blocking::compactBundle(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    auto* kept = store_.keptPackage(store_.bundleURL(showID));
    if (!kept) throw OfflineStoreError::missingBundle(showID);
    if (!kept->compact) kept->compact = std::make_shared<const std::string>(writeSortedCompact(toJson(*kept->bundle)));
    return kept->compact;
}

std::vector<OfflineShowPackageManifest> OfflineShowStore::Blocking::packageManifests() {
    std::lock_guard lock{store_.mutex_};
    std::vector<OfflineShowPackageManifest> manifests;
    for (auto* kept : store_.keptPackagesNow()) {
        if (!kept->manifest) kept->manifest.emplace(*kept->bundle);
        manifests.push_back(*kept->manifest);
    }
    return manifests;
}

LiveShowState OfflineShowStore::Blocking::loadLiveState(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    const auto bytes = readFileIfExists(store_.stateURL(showID));
    if (!bytes) return LiveShowState::initial;
    return decodeJson<LiveShowState>(*bytes);
}

void OfflineShowStore::Blocking::saveLiveState(const LiveShowState& state, std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    store_.prepareDirectories();
    store_.sweepOnce(statesFolderName);
    writeFileAtomically(store_.stateURL(showID), writeSortedPretty(toJson(state)));
}

void OfflineShowStore::Blocking::append(const ShowJournalEntry& entry, std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    store_.prepareDirectories();
    appendToFile(store_.journalURL(showID), writeSortedCompact(toJson(entry)) + "\n");
}

std::optional<ShowJournalEntry> OfflineShowStore::Blocking::lastJournalEntry(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    std::optional<ShowJournalEntry> last;
    // A line that is no record (a damaged disk block, a hand edit) does not hide the ones before it.
    readLinesBackwards(store_.journalURL(showID), [&](std::string_view line) {
        try {
            last = decodeJson<ShowJournalEntry>(line);
        } catch (const DecodingError&) {
        }
        return last.has_value();
    });
    return last;
}

// ---- Awaitable operations: the blocking forms, run on the store's strand -------------------------
//
// These are plain functions that hand back the awaitable rather than coroutines: g++ 12 destroys a
// lambda with non-trivial captures twice when it is built in the same expression as a co_await.

asio::awaitable<void> OfflineShowStore::saveBundle(OfflineShowBundle bundle) {
    return runSerialized(strand_, [this, bundle = std::move(bundle)] { blocking().saveBundle(bundle); });
}

asio::awaitable<std::vector<OfflineShowBundle>> OfflineShowStore::loadBundles() {
    return runSerialized(strand_, [this] { return blocking().loadBundles(); });
}

asio::awaitable<OfflineShowBundle> OfflineShowStore::loadBundle(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().loadBundle(showID); });
}

asio::awaitable<std::string> OfflineShowStore::exportBundle(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().exportBundle(showID); });
}

asio::awaitable<std::shared_ptr<const std::string>> OfflineShowStore::compactBundle(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().compactBundle(showID); });
}

asio::awaitable<std::vector<OfflineShowPackageManifest>> OfflineShowStore::packageManifests() {
    return runSerialized(strand_, [this] { return blocking().packageManifests(); });
}

asio::awaitable<LiveShowState> OfflineShowStore::loadLiveState(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().loadLiveState(showID); });
}

asio::awaitable<void> OfflineShowStore::saveLiveState(LiveShowState state, std::int64_t showID) {
    return runSerialized(strand_,
                           [this, state = std::move(state), showID] { blocking().saveLiveState(state, showID); });
}

asio::awaitable<void> OfflineShowStore::append(ShowJournalEntry entry, std::int64_t showID) {
    return runSerialized(strand_, [this, entry = std::move(entry), showID] { blocking().append(entry, showID); });
}

asio::awaitable<std::optional<ShowJournalEntry>> OfflineShowStore::lastJournalEntry(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().lastJournalEntry(showID); });
}

} // namespace vorne
