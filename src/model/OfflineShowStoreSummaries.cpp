// The package summaries: kept in memory, read from and written to the summaries file, so that a
// listing reads only the packages that changed.
#include "model/OfflineShowStore.hpp"

#include "model/StoreFiles.hpp"

#include <algorithm>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace vorne {

namespace fs = std::filesystem;
using namespace storefiles;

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
    const auto broken = setFileAside(file);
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
        packages[file.filename().string()] =
            Json{{"file", identityJson(kept.identity)}, {"summary", Json(toJson(kept.manifest))}};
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

} // namespace vorne
