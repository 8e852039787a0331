/*
 * Each awaitable operation hands its blocking form, as a lambda, to runSerialized with one of the
 * store's two strands. Package work goes on packageStrand_, and live-state and journal work goes
 * on strand_. The two kept forms run on the caller's thread instead. Every lambda captures `this`,
 * so the store must outlive any awaitable it returns.
 */
#include "model/OfflineShowStore.hpp"

#include "model/StoreFiles.hpp"

namespace vorne {

using namespace storefiles;

// Awaitable operations: the blocking forms, run on the store's strands.
//
// These are plain functions that hand back the awaitable rather than coroutines: g++ 12 destroys a
// lambda with non-trivial captures twice when it is built in the same expression as a co_await.

asio::awaitable<void> OfflineShowStore::saveBundle(OfflineShowBundle bundle) {
    // The bundle is moved into the lambda's capture, so the awaitable carries the package until
    // the blocking save runs; nothing refers back to the caller's object.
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

// This goes to sharedBundle rather than loadBundle, so the caller gets the package the store keeps
// as open, shared and not copied.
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

// This is not sent to a strand: it runs at once on the calling thread, and keptCompactIfCurrent
// needs only publishedMutex_.
std::shared_ptr<const std::string> OfflineShowStore::keptCompactBundle(std::int64_t showID) {
    return unlessUnreadable([&] { return keptCompactIfCurrent(showID); });
}

std::shared_ptr<const std::string> OfflineShowStore::keptPackageIndex() { return keptIndexIfCurrent(); }

// Live-state and journal operations use strand_, apart from packageStrand_, so they never queue
// behind a package being listed, decoded or stored.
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

// The entry is moved into the capture, as the bundle is in saveBundle.
asio::awaitable<void> OfflineShowStore::append(ShowJournalEntry entry, std::int64_t showID) {
    return runSerialized(strand_, [this, entry = std::move(entry), showID] { blocking().append(entry, showID); });
}

asio::awaitable<std::optional<ShowJournalEntry>> OfflineShowStore::lastJournalEntry(std::int64_t showID) {
    return runSerialized(strand_, [this, showID] { return blocking().lastJournalEntry(showID); });
}

} // namespace vorne
