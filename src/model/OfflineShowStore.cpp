#include "model/OfflineShowStore.hpp"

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

namespace {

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

// Writes `bytes` as the whole of `file`, without waiting for the disk. Whatever lies in the file's
// place that is not a regular file (a link, a FIFO) is refused rather than followed or waited on.
bool writeUnflushed(const fs::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat status {};
    bool written = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        written = wrote > 0;
        if (written) done += std::size_t(wrote);
    }
    ::close(fd);
    return written;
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
    for (const auto& folder : {rootURL_, rootURL_ / bundlesFolderName, rootURL_ / statesFolderName,
                               rootURL_ / journalsFolderName}) {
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

std::vector<const OfflineShowPackageManifest*> OfflineShowStore::summariesNow(const Listing& listing) {
    readSummariesOnce();
    std::vector<fs::path> files;
    files.reserve(listing.names.size());
    std::vector<const OfflineShowPackageManifest*> manifests;
    manifests.reserve(listing.names.size());
    for (std::size_t i = 0; i < listing.names.size(); ++i) {
        const auto& file = files.emplace_back(rootURL_ / bundlesFolderName / listing.names[i]);
        const auto& identity = listing.identities[i];
        auto kept = summaries_.find(file);
        if (kept == summaries_.end() || kept->second.identity != identity) {
            const auto stored = storedSummaries_->find(listing.names[i]);
            if (stored != storedSummaries_->end() && stored->second.identity == identity) {
                kept = summaries_.insert_or_assign(file, stored->second).first;
            } else if (auto manifest = summaryOfFile(file)) {
                kept = summaries_.insert_or_assign(file, KeptSummary{identity, std::move(*manifest)}).first;
                summariesChanged_ = true;
            } else {
                continue;
            }
        }
        manifests.push_back(&kept->second.manifest);
    }
    // What held of the summaries file is taken; the rest of it named files that changed or went.
    storedSummaries_->clear();
    // Packages that left the folder are not kept either.
    std::vector<fs::path> gone;
    for (const auto& [file, kept] : summaries_) {
        if (!std::binary_search(files.begin(), files.end(), file)) gone.push_back(file);
    }
    for (const auto& file : gone) forget(file);
    if (!gone.empty()) summariesChanged_ = true;
    if (summariesChanged_) writeSummaries();
    std::stable_sort(manifests.begin(), manifests.end(), [](const auto* a, const auto* b) {
        if (a->gigDate != b->gigDate) return a->gigDate < b->gigDate;
        return a->id < b->id;
    });
    return manifests;
}

std::optional<OfflineShowPackageManifest> OfflineShowStore::summaryOfFile(const fs::path& file) {
    try {
        const auto bytes = readStoredFile(file, largestPackage);
        // Gone between the listing and the read: it is not listed.
        if (!bytes) return std::nullopt;
        // The whole package is decoded once, so a package that is listed can also be opened; only
        // the summary stays.
        return OfflineShowPackageManifest{decodeJson<OfflineShowBundle>(*bytes)};
    } catch (...) {
        if (!isDamagedFile(std::current_exception())) throw;
    }
    setAside(file);
    return std::nullopt;
}

void OfflineShowStore::setAside(const fs::path& file) {
    forget(file);
    // Moved rather than removed, so its bytes are still there for whoever wants to look at them; a
    // copy set aside before goes.
    auto broken = file;
    broken += ".broken";
    fs::rename(file, broken);
    setAsideNotices_.push_back("Show-pakettia " + file.filename().string() +
                               " ei voitu lukea, joten se siirrettiin sivuun nimellä " + broken.filename().string() +
                               ". Muut paketit ovat käytettävissä.");
}

namespace {

// A file's identity in the summaries file: inode, size, modification and change times (seconds,
// nanoseconds), links and mode.
template <class Identity>
Json identityJson(const Identity& identity) {
    return Json::array({identity.inode, identity.size, identity.modified.tv_sec, identity.modified.tv_nsec,
                        identity.changed.tv_sec, identity.changed.tv_nsec, identity.links, identity.mode});
}

template <class Identity>
Identity identityFromJson(const Json& json) {
    if (!json.is_array() || json.size() != 8) throw std::invalid_argument("identity");
    for (const auto& part : json) {
        if (!part.is_number_integer()) throw std::invalid_argument("identity");
    }
    Identity identity;
    identity.inode = json[0].get<std::uintmax_t>();
    identity.size = json[1].get<std::intmax_t>();
    identity.modified = {json[2].get<std::time_t>(), json[3].get<long>()};
    identity.changed = {json[4].get<std::time_t>(), json[5].get<long>()};
    identity.links = json[6].get<std::uintmax_t>();
    identity.mode = json[7].get<mode_t>();
    return identity;
}

} // namespace

void OfflineShowStore::readSummariesOnce() {
    if (storedSummaries_) return;
    storedSummaries_.emplace();
    // Only a shortcut: a summaries file that cannot be read or makes no sense is made again.
    try {
        const auto bytes = readStoredFile(summariesURL(), largestSummaries);
        if (!bytes) return;
        const Json document = parseJson(*bytes);
        if (document.at("version") != summariesVersion) return;
        for (const auto& [name, entry] : document.at("packages").items()) {
            auto identity = identityFromJson<FileIdentity>(entry.at("file"));
            auto manifest = JsonReader{entry.at("summary")}.as<OfflineShowPackageManifest>();
            storedSummaries_->insert_or_assign(name, KeptSummary{identity, std::move(manifest)});
        }
    } catch (...) {
        storedSummaries_->clear();
        // Made again after the first listing.
        summariesChanged_ = true;
    }
}

void OfflineShowStore::writeSummaries() {
    Json packages = Json::object();
    for (const auto& [file, kept] : summaries_) {
        packages[file.filename().string()] = Json{{"file", identityJson(kept.identity)},
                                                  {"summary", Json(toJson(kept.manifest))}};
    }
    const Json document{{"packages", std::move(packages)}, {"version", summariesVersion}};
    // Replaced by a rename but never flushed: the disk's time belongs to the live states' writes, and
    // a summaries file that a power cut left short or empty only costs the next start its reads.
    auto fresh = summariesURL();
    fresh.replace_filename("." + fresh.filename().string() + ".new");
    if (writeUnflushed(fresh, document.dump()) && ::rename(fresh.c_str(), summariesURL().c_str()) == 0) {
        summariesChanged_ = false;
    }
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

// Awaitable operations: the blocking forms, run on the store's strands.
//
// These are plain functions that hand back the awaitable rather than coroutines: g++ 12 destroys a
// lambda with non-trivial captures twice when it is built in the same expression as a co_await.

asio::awaitable<void> OfflineShowStore::saveBundle(OfflineShowBundle bundle) {
    return runSerialized(packageStrand_, [this, bundle = std::move(bundle)] { blocking().saveBundle(bundle); });
}

asio::awaitable<std::vector<OfflineShowBundle>> OfflineShowStore::loadBundles() {
    return runSerialized(packageStrand_, [this] { return blocking().loadBundles(); });
}

asio::awaitable<OfflineShowBundle> OfflineShowStore::loadBundle(std::int64_t showID) {
    return runSerialized(packageStrand_, [this, showID] { return blocking().loadBundle(showID); });
}

asio::awaitable<std::string> OfflineShowStore::exportBundle(std::int64_t showID) {
    return runSerialized(packageStrand_, [this, showID] { return blocking().exportBundle(showID); });
}

asio::awaitable<std::shared_ptr<const std::string>> OfflineShowStore::compactBundle(std::int64_t showID) {
    return runSerialized(packageStrand_, [this, showID] { return blocking().compactBundle(showID); });
}

asio::awaitable<std::shared_ptr<const OfflineShowBundle>> OfflineShowStore::openBundle(std::int64_t showID) {
    return runSerialized(packageStrand_, [this, showID] { return blocking().sharedBundle(showID); });
}

asio::awaitable<OfflineShowStore::PackageList> OfflineShowStore::packageList() {
    return runSerialized(packageStrand_, [this] { return blocking().packageList(); });
}

asio::awaitable<std::vector<OfflineShowPackageManifest>> OfflineShowStore::packageManifests() {
    return runSerialized(packageStrand_, [this] { return blocking().packageManifests(); });
}

asio::awaitable<std::shared_ptr<const std::string>> OfflineShowStore::packageIndex() {
    return runSerialized(packageStrand_, [this] { return blocking().packageIndex(); });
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
