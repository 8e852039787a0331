#pragma once

namespace vorne {

// The session state that picks the screen.
enum class VORNEAccessState { loading, signedOut, offlineReady, onlineReady };

// The values the window sees, in declaration order. Observers learn which one was assigned.
enum class PublishedProperty {
    accessState,
    cachedBundles,
    workspaces,
    cloudShows,
    liveState,
    selectedBundleID,
    selectedWorkspaceID,
    username,
    password,
    notice,
    isWorking,
    synchronizingShowID,
    localAgentStatus,
    localPairingToken,
    bravikCloudAgentStatus,
    mixingStation,
    waitingForKeyring,
    gignetPresence,
    openBundle,
};

} // namespace vorne
