#include "ui/ViewValues.hpp"

#include <QDateTime>

#include <chrono>

namespace vorne::viewvalues {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

namespace {

QVariantMap authority(const ControlAuthority& authority) {
    return {{"mode", text(rawValue(authority.mode))}, {"sourceLabel", text(authority.sourceLabel)}};
}

QVariant date(const std::optional<Time>& time) {
    if (!time) return QVariant::fromValue(nullptr);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

} // namespace

QVariantMap bundle(const OfflineShowBundle& bundle) {
    QVariantMap integrations;
    for (const auto& [key, status] : bundle.integrations)
        integrations.insert(text(rawValue(key)),
                            QVariantMap{{"state", text(rawValue(status.state))}, {"detail", text(status.detail)}});

    QVariantList setlists;
    for (const auto& setlist : bundle.setlists) {
        QVariantList songs;
        for (const auto& song : setlist.songs)
            songs.append(QVariantMap{{"id", text(song.id)},
                                     {"title", text(song.title)},
                                     {"subtitle", text(song.subtitle)},
                                     {"duration", text(song.duration)}});
        setlists.append(QVariantMap{{"id", text(setlist.id)}, {"title", text(setlist.title)}, {"songs", songs}});
    }

    return {{"bundleID", text(bundle.bundleID.text())},
            {"title", text(bundle.show.title)},
            {"gigDate", text(bundle.show.gigDate)},
            {"venueName", text(bundle.show.venueName)},
            {"city", text(bundle.show.city)},
            {"workspaceName", text(bundle.workspace.name)},
            {"integrations", integrations},
            {"setlists", setlists}};
}

QVariantMap bundleRow(const OfflineShowPackageManifest& manifest) {
    return {{"bundleID", text(manifest.bundleID.text())},
            {"title", text(manifest.title)},
            {"gigDate", text(manifest.gigDate)},
            {"workspaceName", text(manifest.workspace.name)}};
}

QVariantList bundles(const std::vector<OfflineShowPackageManifest>& manifests) {
    QVariantList list;
    list.reserve(qsizetype(manifests.size()));
    for (const auto& m : manifests) list.append(bundleRow(m));
    return list;
}

QVariantList workspaces(const std::vector<BandWorkspace>& workspaces) {
    QVariantList list;
    for (const auto& w : workspaces) list.append(QVariantMap{{"id", QString::number(w.id)}, {"name", text(w.name)}});
    return list;
}

QVariantList cloudShows(const std::vector<VorneShow>& shows) {
    QVariantList list;
    for (const auto& s : shows)
        list.append(QVariantMap{{"id", QString::number(s.id)}, {"title", text(s.title)}, {"gigDate", text(s.gigDate)}});
    return list;
}

QVariantMap liveState(const LiveShowState& state) {
    return {{"revision", QString::number(state.revision)},
            {"transportState", text(rawValue(state.transportState))},
            {"sourceDeviceID", text(state.sourceDeviceID)},
            {"leaseExpiresAt", date(state.leaseExpiresAt)},
            {"songSelection", authority(state.authority.songSelection)},
            {"transport", authority(state.authority.transport)}};
}

QString optionalID(const std::optional<Uuid>& id) { return id ? text(id->text()) : QString(); }

QString optionalID(const std::optional<std::int64_t>& id) { return id ? QString::number(*id) : QString(); }

QVariantMap serviceStatus(const ServiceStatus& status) {
    static constexpr const char* names[] = {"ready", "failed", "stopped", "starting"};
    return {{"kind", QString::fromLatin1(names[static_cast<int>(status.kind())])},
            {"port", int(status.port())},
            {"text", text(status.text())}};
}

QVariantMap mixingStation(std::string_view state, std::string_view detail, std::string_view mixerLabel,
                          std::string_view endpointLabel) {
    return {{"state", text(state)},
            {"detail", text(detail)},
            {"mixerLabel", text(mixerLabel)},
            {"endpointLabel", text(endpointLabel)}};
}

namespace {

struct TileState {
    bool connected;
    QString detail;
};

TileState probedTile(const QVariantMap& snapshot) {
    const QString state = snapshot.value("state").toString();
    if (state == "connected") {
        const QString mixer = snapshot.value("mixerLabel").toString();
        return {true, "Paikallinen REST-yhteys · " + (mixer.isEmpty() ? QStringLiteral("Mixing Station") : mixer) +
                          " · kirjoitus ei käytössä"};
    }
    if (state == "checking") return {false, QStringLiteral("Tarkistetaan tämän tietokoneen rajapintaa…")};
    if (state == "available") return {false, QStringLiteral("Mixing Station on auki, mutta ei yhteydessä mikseriin")};
    return {false, QStringLiteral("Ei paikallista Mixing Station -rajapintaa")};
}

TileState storedTile(const QVariantMap& integrations, const QString& key) {
    const auto entry = integrations.find(key);
    if (entry == integrations.end()) return {false, QStringLiteral("Ei paikallista adapteria")};
    const QVariantMap status = entry->toMap();
    return {status.value("state").toString() == "connected", status.value("detail").toString()};
}

} // namespace

QVariantList integrationTiles(const QVariantMap& integrations, const QVariantMap& mixingStation) {
    // The view's key names the tile's item; the stored entries go by the record's raw key.
    static constexpr struct {
        IntegrationKey key;
        const char* viewKey;
        const char* name;
    } tiles[] = {{IntegrationKey::ulma, "ulma", "BRAVIK Cloud"},
                 {IntegrationKey::tolv, "tolv", "TOLV • Tracks"},
                 {IntegrationKey::vask, "vask", "VASK • Lights"},
                 {IntegrationKey::ormi, "ormi", "ORMI • Meters"},
                 {IntegrationKey::mixingStation, "mixingStation", "Mixing Station"}};
    QVariantList list;
    for (const auto& tile : tiles) {
        const bool probed = tile.key == IntegrationKey::mixingStation;
        const TileState state =
            probed ? probedTile(mixingStation) : storedTile(integrations, text(rawValue(tile.key)));
        const char* label = !state.connected ? "EI YHDISTETTY" : probed ? "YHDISTETTY · LUKUTILA" : "YHDISTETTY";
        list.append(QVariantMap{{"key", QString::fromLatin1(tile.viewKey)},
                                {"name", QString::fromUtf8(tile.name)},
                                {"connected", state.connected},
                                {"stateLabel", QString::fromUtf8(label)},
                                {"detail", state.detail}});
    }
    return list;
}

} // namespace vorne::viewvalues
