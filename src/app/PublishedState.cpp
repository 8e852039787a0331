/*
 * Keeps the observer list and answers the lookups over the published values. Observers are stored
 * behind shared_ptr, so a copied list still calls the same function objects. announce() walks such
 * a copy and skips any observer removed meanwhile. The selection helpers resolve the selected ids
 * against the lists and the open package, and give none when an id is unset or matches nothing.
 */
#include "app/PublishedState.hpp"

#include <algorithm>

namespace vorne {

PublishedState::ObserverID PublishedState::subscribe(Observer observer) {
    // Ids start at 1 and only increase, so no id is handed out twice, and unsubscribing a stale id
    // removes nothing.
    const ObserverID id = nextObserverID_++;
    observers_.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return id;
}

void PublishedState::unsubscribe(ObserverID id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void PublishedState::announce(PublishedProperty property) {
    // A copy, so an observer may subscribe or unsubscribe while it is told.
    const auto current = observers_;
    for (const auto& [id, observer] : current) {
        // An observer unsubscribed by an earlier one in this round is skipped. One subscribed
        // during the round is not in the copy, so it first hears of the next property.
        const bool subscribed = std::any_of(observers_.begin(), observers_.end(),
                                            [id = id](const auto& entry) { return entry.first == id; });
        if (subscribed) (*observer)(property);
    }
}

const OfflineShowPackageManifest* PublishedState::selectedManifest() const {
    if (!selectedBundleID) return nullptr;
    for (const auto& manifest : cachedBundles) {
        if (manifest.bundleID == *selectedBundleID) return &manifest;
    }
    return nullptr;
}

std::shared_ptr<const OfflineShowBundle> PublishedState::selectedBundle() const {
    // The open package can lag behind the selection, so it counts only while its bundleID matches
    // the selected id.
    if (!openBundle || !selectedBundleID || openBundle->bundleID != *selectedBundleID) return nullptr;
    return openBundle;
}

std::optional<std::int64_t> PublishedState::selectedShowID() const {
    const auto* manifest = selectedManifest();
    return manifest ? std::optional<std::int64_t>(manifest->id) : std::nullopt;
}

std::optional<BandWorkspace> PublishedState::selectedWorkspace() const {
    if (!selectedWorkspaceID) return std::nullopt;
    for (const auto& workspace : workspaces) {
        if (workspace.id == *selectedWorkspaceID) return workspace;
    }
    return std::nullopt;
}

} // namespace vorne
