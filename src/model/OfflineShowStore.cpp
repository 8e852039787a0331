#include "model/OfflineShowStore.hpp"

#include "model/StoreFiles.hpp"
#include "support/AtomicFile.hpp"
#include "support/HttpClient.hpp"
#include "support/UserFolders.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorne {

namespace fs = std::filesystem;

using namespace storefiles;

OfflineStoreError::OfflineStoreError(Kind kind, std::int64_t showID, fs::path file, const std::string& description)
    : std::runtime_error(description), kind_(kind), showID_(showID), file_(std::move(file)) {}

OfflineStoreError OfflineStoreError::missingBundle(std::int64_t showID) {
    return OfflineStoreError(Kind::missingBundle, showID, {},
                             "Keikan " + std::to_string(showID) + " paikallista pakettia ei löydy.");
}

// The texts name the file, not its folder: the path is the store's business, and may name the user's home.
OfflineStoreError OfflineStoreError::notRegularFile(const fs::path& file) {
    return OfflineStoreError(Kind::notRegularFile, 0, file,
                             "Tiedostoa " + file.filename().string() +
                                 " ei käytetä, koska se ei ole tavallinen tiedosto.");
}

OfflineStoreError OfflineStoreError::fileTooLarge(const fs::path& file, std::uintmax_t limit) {
    return OfflineStoreError(Kind::fileTooLarge, 0, file,
                             "Tiedostoa " + file.filename().string() + " ei lueta, koska se on liian suuri (yli " +
                                 std::to_string(limit >> 20) + " Mt).");
}

fs::path OfflineShowStore::defaultRootURL() { return applicationFolder(BaseFolder::data); }

OfflineShowStore::OfflineShowStore(asio::any_io_executor poolExecutor, std::optional<fs::path> rootURL,
                                   AppendFlushes journalFlushes)
    : rootURL_(rootURL ? std::move(*rootURL) : defaultRootURL()), strand_(asio::make_strand(poolExecutor)),
      packageStrand_(asio::make_strand(poolExecutor)), journalFlushes_(journalFlushes),
      bundleChanges_(rootURL_ / bundlesFolderName) {}

fs::path OfflineShowStore::bundleURL(std::int64_t showID) const {
    return rootURL_ / bundlesFolderName / fileName(showID, ".json");
}
fs::path OfflineShowStore::stateURL(std::int64_t showID) const {
    return rootURL_ / statesFolderName / fileName(showID, ".json");
}
fs::path OfflineShowStore::journalURL(std::int64_t showID) const {
    return rootURL_ / journalsFolderName / fileName(showID, ".ndjson");
}
fs::path OfflineShowStore::summariesURL() const { return rootURL_ / summariesFileName; }

void OfflineShowStore::prepareDirectories() const {
    for (const auto& folder :
         {rootURL_, rootURL_ / bundlesFolderName, rootURL_ / statesFolderName, rootURL_ / journalsFolderName}) {
        fs::create_directories(folder);
    }
}

void OfflineShowStore::sweepOnce(const char* folderName) {
    {
        std::lock_guard lock{sweptMutex_};
        if (!sweptFolders_.insert(folderName).second) return;
    }
    // A temporary younger than this process may belong to another live writer.
    if (const auto started = processStartTime()) removeTemporariesOlderThan(rootURL_ / folderName, *started);
}

// Bodies shared by more than one operation; the caller holds the packages' lock.

bool OfflineShowStore::Listing::linkedElsewhere() const {
    return std::any_of(identities.begin(), identities.end(), [](const FileIdentity& file) { return file.links > 1; });
}

std::optional<OfflineShowStore::FileIdentity> OfflineShowStore::identityOf(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) return FileIdentity::of(status);
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fs::filesystem_error("cannot read file status", file, std::error_code{errno, std::generic_category()});
}

void OfflineShowStore::forget(const fs::path& file) {
    summaries_.erase(file);
    std::erase_if(opened_, [&](const KeptPackage& kept) { return kept.file == file; });
    std::lock_guard lock{publishedMutex_};
    if (const auto found = publishedPackages_.find(file); found != publishedPackages_.end()) {
        publishedBytes_ -= found->second.compact->size();
        publishedPackages_.erase(found);
        std::erase(publishedOrder_, file);
    }
}

std::shared_ptr<const OfflineShowBundle> OfflineShowStore::loadBundleNow(std::int64_t showID, bool keep) {
    const auto file = bundleURL(showID);
    const auto identity = identityOf(file);
    if (!identity) {
        forget(file);
        throw OfflineStoreError::missingBundle(showID);
    }
    const auto found = std::find_if(opened_.begin(), opened_.end(), [&](const KeptPackage& kept) {
        return kept.file == file && kept.identity == *identity;
    });
    if (found != opened_.end()) {
        if (found->failure) std::rethrow_exception(found->failure);
        auto bundle = found->bundle;
        if (keep) std::rotate(opened_.begin(), found, found + 1);
        return bundle;
    }
    if (!identity->regular()) throw OfflineStoreError::notRegularFile(file);
    // The identity is taken before the read: a file replaced in between is only read once more.
    KeptPackage package{file, *identity, nullptr, nullptr};
    try {
        const auto bytes = readStoredFile(file, largestPackage);
        if (!bytes) throw OfflineStoreError::missingBundle(showID);
        package.bundle = std::make_shared<const OfflineShowBundle>(decodeJson<OfflineShowBundle>(*bytes));
    } catch (const DecodingError&) {
        package.failure = std::current_exception();
    } catch (const OfflineStoreError& error) {
        if (error.kind() != OfflineStoreError::Kind::fileTooLarge) throw;
        package.failure = std::current_exception();
    }
    if (keep || package.failure) {
        std::erase_if(opened_, [&](const KeptPackage& kept) { return kept.file == file; });
        opened_.insert(opened_.begin(), package);
        // The open package and the one before it: a sync beside a running show keeps both.
        if (opened_.size() > openedKept) opened_.resize(openedKept);
    }
    if (package.failure) std::rethrow_exception(package.failure);
    return package.bundle;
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

std::optional<OfflineShowStore::KeptText> OfflineShowStore::publishedText(const fs::path& file) {
    std::lock_guard lock{publishedMutex_};
    const auto found = publishedPackages_.find(file);
    return found == publishedPackages_.end() ? std::nullopt : std::optional<KeptText>{found->second};
}

void OfflineShowStore::keepText(const fs::path& file, KeptText text) {
    std::lock_guard lock{publishedMutex_};
    if (const auto found = publishedPackages_.find(file); found != publishedPackages_.end()) {
        publishedBytes_ -= found->second.compact->size();
        std::erase(publishedOrder_, file);
    }
    publishedBytes_ += text.compact->size();
    publishedPackages_.insert_or_assign(file, std::move(text));
    publishedOrder_.push_back(file);
    // The latest text stays whatever its size; older ones go once they pass the bound together.
    while (publishedBytes_ > keptTextsBytes && publishedOrder_.size() > 1) {
        const auto oldest = publishedPackages_.find(publishedOrder_.front());
        publishedBytes_ -= oldest->second.compact->size();
        publishedPackages_.erase(oldest);
        publishedOrder_.erase(publishedOrder_.begin());
    }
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

// Blocking forms: each is one whole operation under its lock.

void OfflineShowStore::Blocking::saveBundle(const OfflineShowBundle& bundle) {
    std::lock_guard lock{store_.packagesMutex_};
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
    // Only this package's summary is made; the others stay as they were. The summaries file is not
    // rewritten for it: its writes would share the disk with the live state's while a show runs, and
    // the next start reads this one package again instead.
    if (const auto identity = identityOf(file)) {
        store_.readSummariesOnce();
        store_.summaries_.insert_or_assign(file, KeptSummary{*identity, OfflineShowPackageManifest{bundle}});
    }
}

std::vector<OfflineShowBundle> OfflineShowStore::Blocking::loadBundles() {
    std::lock_guard lock{store_.packagesMutex_};
    store_.prepareDirectories();
    std::vector<OfflineShowBundle> bundles;
    for (const auto* manifest : store_.summariesNow(store_.listingNow())) {
        bundles.push_back(*store_.loadBundleNow(manifest->id, false));
    }
    return bundles;
}

OfflineShowBundle OfflineShowStore::Blocking::loadBundle(std::int64_t showID) {
    std::lock_guard lock{store_.packagesMutex_};
    return *store_.loadBundleNow(showID, false);
}

std::shared_ptr<const OfflineShowBundle> OfflineShowStore::Blocking::sharedBundle(std::int64_t showID) {
    std::lock_guard lock{store_.packagesMutex_};
    return store_.loadBundleNow(showID, true);
}

std::string OfflineShowStore::Blocking::exportBundle(std::int64_t showID) {
    std::lock_guard lock{store_.packagesMutex_};
    return writeSortedPretty(toJson(*store_.loadBundleNow(showID, false)));
}

std::shared_ptr<const std::string> OfflineShowStore::Blocking::compactBundle(std::int64_t showID) {
    std::lock_guard lock{store_.packagesMutex_};
    const auto file = store_.bundleURL(showID);
    const auto identity = identityOf(file);
    if (const auto kept = store_.publishedText(file); kept && identity && kept->identity == *identity) {
        return kept->compact;
    }
    const auto bundle = store_.loadBundleNow(showID, false);
    auto text = std::make_shared<const std::string>(writeSortedCompact(toJson(*bundle)));
    if (identity) store_.keepText(file, KeptText{*identity, text});
    return text;
}

std::vector<OfflineShowPackageManifest> OfflineShowStore::Blocking::packageManifests() {
    std::lock_guard lock{store_.packagesMutex_};
    store_.prepareDirectories();
    std::vector<OfflineShowPackageManifest> manifests;
    for (const auto* manifest : store_.summariesNow(store_.listingNow())) manifests.push_back(*manifest);
    return manifests;
}

OfflineShowStore::PackageList OfflineShowStore::Blocking::packageList() {
    std::lock_guard lock{store_.packagesMutex_};
    store_.prepareDirectories();
    PackageList list;
    for (const auto* manifest : store_.summariesNow(store_.listingNow())) list.manifests.push_back(*manifest);
    list.setAsideNotices = std::exchange(store_.setAsideNotices_, {});
    return list;
}

std::shared_ptr<const std::string> OfflineShowStore::Blocking::packageIndex() {
    std::lock_guard lock{store_.packagesMutex_};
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
        auto manifests = OrderedJson::array();
        for (const auto* manifest : store_.summariesNow(listing)) manifests.push_back(toJson(*manifest));
        compact = std::make_shared<const std::string>(writeSortedCompact(manifests));
        // A package set aside on the way changed the folder after its listing was made.
        if (!store_.setAsideNotices_.empty()) listing = store_.listingNow();
    }
    auto index = std::make_shared<const KeptIndex>(KeptIndex{std::move(listing), compact});
    std::lock_guard published{store_.publishedMutex_};
    store_.publishedIndex_ = std::move(index);
    return compact;
}

LiveShowState OfflineShowStore::Blocking::loadLiveState(std::int64_t showID) { return readLiveState(showID).state; }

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
    // The next accepted state is written afresh.
    const auto broken = setFileAside(file);
    return {LiveShowState::initial,
            "Keikan " + std::to_string(showID) +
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

} // namespace vorne
