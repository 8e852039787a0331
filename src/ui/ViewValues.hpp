#pragma once

#include "app/PublishedValues.hpp"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The model's records as the QML values the views read. Texts stay verbatim; 64-bit numbers that
// the views only print or compare travel as decimal text, so no digit is lost on the way.
namespace vorne::viewvalues {

QString text(std::string_view value);

// The open package: {bundleID, title, gigDate, venueName, city, workspaceName,
//  integrations: {<raw key>: {state, detail}} (only the package's own entries),
//  setlists: [{id, title, songs: [{id, title, subtitle, duration}]}]}
QVariantMap bundle(const OfflineShowBundle& bundle);
// A list row of a package's summary: {bundleID, title, gigDate, workspaceName}.
QVariantMap bundleRow(const OfflineShowPackageManifest& manifest);
QVariantList bundles(const std::vector<OfflineShowPackageManifest>& manifests);

// {id, name}
QVariantList workspaces(const std::vector<BandWorkspace>& workspaces);
// {id, title, gigDate}
QVariantList cloudShows(const std::vector<VorneShow>& shows);

// {revision, transportState (raw text), sourceDeviceID, leaseExpiresAt (date or null),
//  songSelection: {mode, sourceLabel}, transport: {mode, sourceLabel}}
QVariantMap liveState(const LiveShowState& state);

// The selected ids as text; the empty text stands for none.
QString optionalID(const std::optional<Uuid>& id);
QString optionalID(const std::optional<std::int64_t>& id);

// A service status: {kind: "ready" | "failed" | "stopped" | "starting", port, text}.
QVariantMap serviceStatus(const ServiceStatus& status);

// A Mixing Station snapshot: {state: "checking" | "connected" | "available" | "unavailable",
// detail, mixerLabel, endpointLabel}.
QVariantMap mixingStation(std::string_view state, std::string_view detail, std::string_view mixerLabel,
                          std::string_view endpointLabel);

// The running LAN link's peers and name: {tolvPeers, vaskPeers, advertisedName}.
QVariantMap gignetPresence(const GignetPresence& presence);

// The adapter tiles in their fixed order: [{key, name, connected, stateLabel, detail}], from a
// package's integrations (as bundle() gives them), a Mixing Station snapshot (as mixingStation()
// gives it), the LAN link's status (as serviceStatus() gives it) and its presence. Mixing Station's
// tile follows the live probe, and TOLV's and VASK's the live link, never the package's stored
// entry, which only tells what the cloud last knew.
QVariantList integrationTiles(const QVariantMap& integrations, const QVariantMap& mixingStation,
                              const QVariantMap& linkStatus, const QVariantMap& presence);

// A live state's transport state in the window's words: "SOITTAA" for "playing", an unknown one
// as "TUNTEMATON".
QString transportStateLabel(const QString& rawState);

} // namespace vorne::viewvalues
