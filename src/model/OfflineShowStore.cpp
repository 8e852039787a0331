#include "model/OfflineShowStore.hpp"

#include "support/AtomicFile.hpp"
#include "support/HttpClient.hpp"
#include "support/UserFolders.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>

namespace vorne {

namespace fs = std::filesystem;

namespace {

constexpr const char* bundlesFolderName = "show-bundles";
constexpr const char* statesFolderName = "live-state";
constexpr const char* journalsFolderName = "journals";

// Nothing the store writes comes near these: a package is what the cloud sent, which the client
// takes up to its largest reply; a live state is a few hundred bytes.
constexpr std::uintmax_t largestPackage = kHttpLargestBody;
constexpr std::uintmax_t largestLiveState = std::uintmax_t{1} << 20;

std::string fileName(std::int64_t showID, const char* extension) {
    return "show-" + std::to_string(showID) + extension;
}

// Runs `work` on one of the store's files with a refusal of what lies there told in the store's
// own words; `limit` is the size the work takes.
template <class Work>
auto inStoreWords(Work work, std::uintmax_t limit = 0) -> decltype(work()) {
    try {
        return work();
    } catch (const fs::filesystem_error& error) {
        if (error.code() == FileRefusal::notRegularFile) throw OfflineStoreError::notRegularFile(error.path1());
        if (error.code() == FileRefusal::tooLarge) throw OfflineStoreError::fileTooLarge(error.path1(), limit);
        throw;
    }
}

std::optional<std::string> readStoredFile(const fs::path& file, std::uintmax_t limit) {
    return inStoreWords([&] { return readFileIfExists(file, limit); }, limit);
}

// Whether a failure lies in the file itself (its bytes, its size, its blocks on the disk, who may
// read it), which no second try mends; not the moment's (no descriptor or memory to spare) nor
// that of something that is no file of the store's at all.
bool isDamagedFile(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DecodingError&) {
        return true;
    } catch (const OfflineStoreError& error) {
        return error.kind() == OfflineStoreError::Kind::fileTooLarge;
    } catch (const fs::filesystem_error& error) {
        const auto code = error.code();
        return code == std::errc::io_error || code == std::errc::permission_denied ||
               code == std::errc::operation_not_permitted;
    } catch (...) {
        return false;
    }
}

// What a kept form answers when the files cannot be looked at: nothing, so the full operation runs
// and reports why.
template <class Read>
std::shared_ptr<const std::string> unlessUnreadable(Read read) {
    try {
        return read();
    } catch (const fs::filesystem_error&) {
        return nullptr;
    }
}

} // namespace

OfflineStoreError::OfflineStoreError(Kind kind, std::int64_t showID, fs::path file, const std::string& description)
    : std::runtime_error(description), kind_(kind), showID_(showID), file_(std::move(file)) {}

OfflineStoreError OfflineStoreError::missingBundle(std::int64_t showID) {
    return OfflineStoreError(Kind::missingBundle, showID, {},
                             "Keikan " + std::to_string(showID) + " paikallista pakettia ei löydy.");
}

// The texts name the file, not its folder: the path is the store's business, and may name the user's home.
OfflineStoreError OfflineStoreError::notRegularFile(const fs::path& file) {
    return OfflineStoreError(Kind::notRegularFile, 0, file,
                             "Tiedostoa " + file.filename().string() + " ei käytetä, koska se ei ole tavallinen tiedosto.");
}

OfflineStoreError OfflineStoreError::fileTooLarge(const fs::path& file, std::uintmax_t limit) {
    return OfflineStoreError(Kind::fileTooLarge, 0, file,
                             "Tiedostoa " + file.filename().string() + " ei lueta, koska se on liian suuri (yli " +
                                 std::to_string(limit >> 20) + " Mt).");
}

fs::path OfflineShowStore::defaultRootURL() {
    return applicationFolder(BaseFolder::data);
}

OfflineShowStore::OfflineShowStore(asio::any_io_executor poolExecutor, std::optional<fs::path> rootURL,
                                   AppendFlushes journalFlushes)
    : rootURL_(rootURL ? std::move(*rootURL) : defaultRootURL()), strand_(asio::make_strand(poolExecutor)),
      journalFlushes_(journalFlushes), bundleChanges_(rootURL_ / bundlesFolderName) {}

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

// Bodies shared by more than one operation; the caller holds the lock.

bool OfflineShowStore::Listing::linkedElsewhere() const {
    return std::any_of(identities.begin(), identities.end(), [](const FileIdentity& file) { return file.links > 1; });
}

std::optional<OfflineShowStore::FileIdentity> OfflineShowStore::identityOf(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) return FileIdentity::of(status);
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fs::filesystem_error("cannot read file status", file, std::error_code{errno, std::generic_category()});
}

OfflineShowStore::KeptPackage* OfflineShowStore::keptPackage(const fs::path& file) {
    const auto identity = identityOf(file);
    if (!identity) {
        forget(file);
        return nullptr;
    }
    return keptPackage(file, *identity);
}

void OfflineShowStore::forget(const fs::path& file) {
    kept_.erase(file);
    std::lock_guard lock{publishedMutex_};
    publishedPackages_.erase(file);
}

OfflineShowStore::KeptPackage* OfflineShowStore::keptPackage(const fs::path& file, const FileIdentity& identity) {
    if (const auto found = kept_.find(file); found != kept_.end() && found->second.identity == identity) {
        if (found->second.failure) std::rethrow_exception(found->second.failure);
        return &found->second;
    }
    // The identity is taken before the read: a file replaced in between is only read once more.
    forget(file);
    if (!identity.regular()) throw OfflineStoreError::notRegularFile(file);
    KeptPackage package{identity, nullptr, std::nullopt, nullptr};
    try {
        const auto bytes = readStoredFile(file, largestPackage);
        if (!bytes) return nullptr;
        package.bundle = std::make_shared<const OfflineShowBundle>(decodeJson<OfflineShowBundle>(*bytes));
    } catch (const DecodingError&) {
        package.failure = std::current_exception();
    } catch (const OfflineStoreError&) {
        package.failure = std::current_exception();
    }
    auto& kept = kept_.insert_or_assign(file, std::move(package)).first->second;
    if (kept.failure) std::rethrow_exception(kept.failure);
    return &kept;
}

OfflineShowStore::Listing OfflineShowStore::listingNow() const {
    const auto folder = rootURL_ / bundlesFolderName;
    const std::unique_ptr<DIR, int (*)(DIR*)> directory{::opendir(folder.c_str()), &::closedir};
    const auto failure = [&](const char* what, const fs::path& path) {
        return fs::filesystem_error(what, path, std::error_code{errno, std::generic_category()});
    };
    if (!directory) throw failure("cannot open directory", folder);
    std::vector<std::string> names;
    errno = 0;
    while (const auto* entry = ::readdir(directory.get())) {
        const std::string_view name{entry->d_name};
        if (!name.starts_with('.') && name.ends_with(".json")) names.emplace_back(name);
    }
    if (errno != 0) throw failure("cannot read directory", folder);
    // The directory's own order differs between file systems; a fixed one keeps ties and the
    // first failure reported the same everywhere.
    std::sort(names.begin(), names.end());
    // Looked up within the open folder: a path walk from the root for each file would cost more.
    Listing listing;
    listing.names.reserve(names.size());
    listing.identities.reserve(names.size());
    for (auto& name : names) {
        struct stat status {};
        if (::fstatat(::dirfd(directory.get()), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone between the listing and the look: the listing no longer holds.
            throw failure(errno == ENOENT ? "cannot open file" : "cannot read file status", folder / name);
        }
        // A FIFO, a link or a folder is nobody's package; a read of it would wait or never end.
        if (!S_ISREG(status.st_mode)) continue;
        listing.names.push_back(std::move(name));
        listing.identities.push_back(FileIdentity::of(status));
    }
    return listing;
}

std::vector<OfflineShowStore::KeptPackage*> OfflineShowStore::keptPackagesNow() {
    prepareDirectories();
    return keptPackagesNow(listingNow());
}

std::vector<OfflineShowStore::KeptPackage*> OfflineShowStore::keptPackagesNow(const Listing& listing) {
    std::vector<fs::path> files;
    files.reserve(listing.names.size());
    for (const auto& name : listing.names) files.push_back(rootURL_ / bundlesFolderName / name);
    std::vector<KeptPackage*> packages;
    packages.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        auto* kept = keptPackage(file, listing.identities[i]);
        // Gone between the listing and the read: the listing no longer holds.
        if (!kept) {
            throw fs::filesystem_error("cannot open file", file,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        packages.push_back(kept);
    }
    // Packages that left the folder are not kept either.
    std::vector<fs::path> gone;
    for (const auto& [file, kept] : kept_) {
        if (!std::binary_search(files.begin(), files.end(), file)) gone.push_back(file);
    }
    for (const auto& file : gone) forget(file);
    std::stable_sort(packages.begin(), packages.end(), [](const KeptPackage* a, const KeptPackage* b) {
        if (a->bundle->show.gigDate != b->bundle->show.gigDate) return a->bundle->show.gigDate < b->bundle->show.gigDate;
        return a->bundle->show.id < b->bundle->show.id;
    });
    return packages;
}

std::vector<OfflineShowPackageManifest> OfflineShowStore::manifestsOf(const std::vector<KeptPackage*>& packages) {
    std::vector<OfflineShowPackageManifest> manifests;
    manifests.reserve(packages.size());
    for (auto* kept : packages) {
        if (!kept->manifest) kept->manifest.emplace(*kept->bundle);
        manifests.push_back(*kept->manifest);
    }
    return manifests;
}

std::optional<OfflineShowStore::KeptText> OfflineShowStore::publishedText(const fs::path& file) {
    std::lock_guard lock{publishedMutex_};
    const auto found = publishedPackages_.find(file);
    return found == publishedPackages_.end() ? std::nullopt : std::optional<KeptText>{found->second};
}

std::shared_ptr<const std::string> OfflineShowStore::keptCompactIfCurrent(std::int64_t showID) {
    const auto file = bundleURL(showID);
    const auto kept = publishedText(file);
    if (!kept || identityOf(file) != kept->identity) return nullptr;
    return kept->compact;
}

std::shared_ptr<const std::string> OfflineShowStore::keptIndexIfCurrent() {
    // Asked before the kept index is taken: whoever takes the notices drops the kept index first, so
    // the one found after no notice is waiting is never older than the last change.
    if (bundleChanges_.changePending()) return nullptr;
    std::lock_guard lock{publishedMutex_};
    if (!publishedIndex_ || publishedIndex_->listing.linkedElsewhere()) return nullptr;
    return publishedIndex_->compact;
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

// Blocking forms: each is one whole operation under the lock.

void OfflineShowStore::Blocking::saveBundle(const OfflineShowBundle& bundle) {
    std::lock_guard lock{store_.mutex_};
    store_.prepareDirectories();
    store_.sweepOnce(bundlesFolderName);
    const auto file = store_.bundleURL(bundle.show.id);
    // Dropped first: even a failed write may have replaced the file.
    store_.forget(file);
    {
        std::lock_guard published{store_.publishedMutex_};
        store_.publishedIndex_.reset();
    }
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
    const auto file = store_.bundleURL(showID);
    const auto* package = store_.keptPackage(file);
    if (!package) throw OfflineStoreError::missingBundle(showID);
    if (const auto kept = store_.publishedText(file); kept && kept->identity == package->identity) return kept->compact;
    auto text = std::make_shared<const std::string>(writeSortedCompact(toJson(*package->bundle)));
    std::lock_guard published{store_.publishedMutex_};
    store_.publishedPackages_.insert_or_assign(file, KeptText{package->identity, text});
    return text;
}

std::vector<OfflineShowPackageManifest> OfflineShowStore::Blocking::packageManifests() {
    std::lock_guard lock{store_.mutex_};
    return manifestsOf(store_.keptPackagesNow());
}

std::shared_ptr<const std::string> OfflineShowStore::Blocking::packageIndex() {
    std::lock_guard lock{store_.mutex_};
    if (auto kept = store_.keptIndexIfCurrent()) return kept;
    std::shared_ptr<const KeptIndex> previous;
    {
        std::lock_guard published{store_.publishedMutex_};
        previous = std::move(store_.publishedIndex_);
    }
    store_.prepareDirectories();
    // The notices are taken and the listing made before the reads: a file changed in between only
    // makes the next call look once more.
    store_.bundleChanges_.takeNotices();
    auto listing = store_.listingNow();
    auto compact = previous && previous->listing == listing ? previous->compact : nullptr;
    if (!compact) {
        compact = std::make_shared<const std::string>(writeSortedCompact(toJson(manifestsOf(store_.keptPackagesNow(listing)))));
    }
    auto index = std::make_shared<const KeptIndex>(KeptIndex{std::move(listing), compact});
    std::lock_guard published{store_.publishedMutex_};
    store_.publishedIndex_ = std::move(index);
    return compact;
}

LiveShowState OfflineShowStore::Blocking::loadLiveState(std::int64_t showID) {
    return readLiveState(showID).state;
}

OfflineShowStore::LiveStateReading OfflineShowStore::Blocking::readLiveState(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    const auto file = store_.stateURL(showID);
    try {
        const auto bytes = readStoredFile(file, largestLiveState);
        if (!bytes) return {LiveShowState::initial, std::nullopt};
        return {decodeJson<LiveShowState>(*bytes), std::nullopt};
    } catch (...) {
        if (!isDamagedFile(std::current_exception())) throw;
    }
    // Moved rather than removed, so its bytes are still there for whoever wants to look at them; a
    // copy set aside before goes. The next accepted state is written afresh.
    auto broken = file;
    broken += ".broken";
    fs::rename(file, broken);
    return {LiveShowState::initial, "Keikan " + std::to_string(showID) +
                                        " tallennettua show-tilaa ei voitu lukea, joten se siirrettiin sivuun nimellä " +
                                        broken.filename().string() + ". Show jatkuu ilman tallennettua tilaa."};
}

void OfflineShowStore::Blocking::saveLiveState(const LiveShowState& state, std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    store_.prepareDirectories();
    store_.sweepOnce(statesFolderName);
    const auto file = store_.stateFiles_.try_emplace(showID, store_.stateURL(showID)).first;
    file->second.write(writeSortedPretty(toJson(state)));
}

void OfflineShowStore::Blocking::revertLiveState(const LiveShowState& previous, std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    if (const auto file = store_.stateFiles_.find(showID); file != store_.stateFiles_.end()) {
        file->second.revert(writeSortedPretty(toJson(previous)));
    }
}

void OfflineShowStore::Blocking::append(const ShowJournalEntry& entry, std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    store_.prepareDirectories();
    const bool named = store_.journalsNamed_.contains(showID);
    const auto record = writeSortedCompact(toJson(entry)) + "\n";
    inStoreWords([&] { appendToFile(store_.journalURL(showID), record, !named, store_.journalFlushes_); });
    store_.journalsNamed_.insert(showID);
}

std::optional<ShowJournalEntry> OfflineShowStore::Blocking::lastJournalEntry(std::int64_t showID) {
    std::lock_guard lock{store_.mutex_};
    std::optional<ShowJournalEntry> last;
    // A line that is no record (a damaged disk block, a hand edit) does not hide the ones before it.
    inStoreWords([&] {
        readLinesBackwards(store_.journalURL(showID), [&](std::string_view line) {
            try {
                last = decodeJson<ShowJournalEntry>(line);
            } catch (const DecodingError&) {
            }
            return last.has_value();
        });
    });
    return last;
}

// Awaitable operations: the blocking forms, run on the store's strand.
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

asio::awaitable<std::shared_ptr<const std::string>> OfflineShowStore::packageIndex() {
    return runSerialized(strand_, [this] { return blocking().packageIndex(); });
}

std::shared_ptr<const std::string> OfflineShowStore::keptCompactBundle(std::int64_t showID) {
    return unlessUnreadable([&] { return keptCompactIfCurrent(showID); });
}

std::shared_ptr<const std::string> OfflineShowStore::keptPackageIndex() {
    return keptIndexIfCurrent();
}

asio::awaitable<LiveShowState> OfflineShowStore::loadLiveState(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().loadLiveState(showID); });
}

asio::awaitable<OfflineShowStore::LiveStateReading> OfflineShowStore::readLiveState(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().readLiveState(showID); });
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
