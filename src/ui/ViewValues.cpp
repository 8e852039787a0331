/*
 * Turns the model's records into the QVariantMap and QVariantList values that QML reads, with
 * every string passed through text(). integrationTiles() works on the maps that bundle(),
 * mixingStation(), serviceStatus() and gignetPresence() return, so the key strings written there
 * ("state", "detail", "kind", "tolvPeers", "vaskPeers", "mixerLabel") must match the ones the tile
 * code reads back. liveState() gets its readable transport word from transportStateLabel(). The
 * functions hold no state, and apart from the two function-local tables they build every value
 * fresh on each call.
 */
#include "ui/ViewValues.hpp"

#include <QDateTime>
#include <QHash>

#include <chrono>

namespace vorne::viewvalues {

// The size is passed with the pointer, so the string_view does not need a terminating NUL. The
// bytes are read as UTF-8.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

namespace {

// The mode enum goes through rawValue() and then text(), so QML sees the raw word rather than a
// number.
QVariantMap authority(const ControlAuthority& authority) {
    return {{"mode", text(rawValue(authority.mode))}, {"sourceLabel", text(authority.sourceLabel)}};
}

// An absent time becomes a null QVariant, which QML reads as null. duration_cast cuts off anything
// below a millisecond, and the count is read as milliseconds since the Unix epoch, so Time's clock
// must count from that same epoch.
QVariant date(const std::optional<Time>& time) {
    if (!time) return QVariant::fromValue(nullptr);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

} // namespace

// Integrations are keyed by each key's raw text and hold only this bundle's own entries.
// storedTile() later looks them up by the same raw text.
QVariantMap bundle(const OfflineShowBundle& bundle) {
    QVariantMap integrations;
    for (const auto& [key, status] : bundle.integrations)
        integrations.insert(text(rawValue(key)),
                            QVariantMap{{"state", text(rawValue(status.state))}, {"detail", text(status.detail)}});

    // Setlists keep their songs as nested lists, in the bundle's order.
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
    // The length is known in advance, so the list is reserved once before it is filled.
    list.reserve(qsizetype(manifests.size()));
    for (const auto& m : manifests) list.append(bundleRow(m));
    return list;
}

QVariantList workspaces(const std::vector<BandWorkspace>& workspaces) {
    QVariantList list;
    // The id goes to QML as decimal text, following the header's rule for numbers the views only
    // print or compare.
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
    // The revision is sent as decimal text. transportLabel is derived from the same raw transport
    // word: for example "paused" becomes "TAUOLLA".
    return {{"revision", QString::number(state.revision)},
            {"transportState", text(rawValue(state.transportState))},
            {"sourceDeviceID", text(state.sourceDeviceID)},
            {"transportLabel", transportStateLabel(text(rawValue(state.transportState)))},
            {"leaseExpiresAt", date(state.leaseExpiresAt)},
            {"songSelection", authority(state.authority.songSelection)},
            {"transport", authority(state.authority.transport)}};
}

// An empty QString stands for no id, so the views can test for emptiness instead of null.
QString optionalID(const std::optional<Uuid>& id) { return id ? text(id->text()) : QString(); }

QString optionalID(const std::optional<std::int64_t>& id) { return id ? QString::number(*id) : QString(); }

QVariantMap serviceStatus(const ServiceStatus& status) {
    // The array is indexed by the kind's underlying value, so its order must follow the order of
    // the enumerators that kind() returns.
    static constexpr const char* names[] = {"ready", "failed", "stopped", "starting"};
    // The port is converted to int so that QVariant holds a type QML can read as a number.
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

// One tile's result: whether it counts as connected, and the detail line shown under it.
struct TileState {
    bool connected;
    QString detail;
};

// Only "connected" counts as connected. "checking" and "available" each get their own text, and
// any other state, "unavailable" included, falls through to the last line.
TileState probedTile(const QVariantMap& snapshot) {
    const QString state = snapshot.value("state").toString();
    if (state == "connected") {
        const QString mixer = snapshot.value("mixerLabel").toString();
        // An empty mixerLabel is replaced by the fixed name, so the detail never shows an empty
        // slot between the separators.
        return {true, "Paikallinen REST-yhteys · " + (mixer.isEmpty() ? QStringLiteral("Mixing Station") : mixer) +
                          " · kirjoitus ei käytössä"};
    }
    if (state == "checking") return {false, QStringLiteral("Tarkistetaan tämän tietokoneen rajapintaa…")};
    if (state == "available") return {false, QStringLiteral("Mixing Station on auki, mutta ei yhteydessä mikseriin")};
    return {false, QStringLiteral("Ei paikallista Mixing Station -rajapintaa")};
}

// A key missing from the package's integrations gives a tile that is not connected, with a fixed
// detail. When the key is present, only a state of exactly "connected" counts as connected, and
// the stored detail is passed through unchanged.
TileState storedTile(const QVariantMap& integrations, const QString& key) {
    const auto entry = integrations.find(key);
    if (entry == integrations.end()) return {false, QStringLiteral("Ei paikallista adapteria")};
    const QVariantMap status = entry->toMap();
    return {status.value("state").toString() == "connected", status.value("detail").toString()};
}

} // namespace

QVariantMap gignetPresence(const GignetPresence& presence) {
    return {{"tolvPeers", int(presence.tolvPeers)},
            {"vaskPeers", int(presence.vaskPeers)},
            {"advertisedName", text(presence.advertisedName)}};
}

namespace {

// Finnish uses the singular only for exactly one: devices(1) gives "1 paritettu laite", and
// devices(3) gives "3 paritettua laitetta".
QString devices(int count) {
    return count == 1 ? QStringLiteral("1 paritettu laite") : QString::number(count) + " paritettua laitetta";
}

// A peer of the link is there only while the link runs; a stopped link says so.
TileState linkedTile(const QVariantMap& linkStatus, const QVariantMap& presence, const char* countKey) {
    // "starting" is tested before the general not-ready case, so "failed" and "stopped" share the
    // not-running text. A missing count key reads as 0.
    const QString kind = linkStatus.value("kind").toString();
    if (kind == "starting") return {false, QStringLiteral("Lähiverkkolinkki käynnistyy…")};
    if (kind != "ready") return {false, QStringLiteral("Lähiverkkolinkki ei ole käynnissä.")};
    const int count = presence.value(countKey).toInt();
    if (count == 0) return {false, QStringLiteral("Ei paritettua laitetta")};
    return {true, devices(count)};
}

} // namespace

// Each tile takes its source from the table: stored reads the package's integrations, probed reads
// the mixer snapshot, and linked reads the link status together with the presence count named by
// countKey.
QVariantList integrationTiles(const QVariantMap& integrations, const QVariantMap& mixingStation,
                              const QVariantMap& linkStatus, const QVariantMap& presence) {
    // The view's key names the tile's item; the stored entries go by the record's raw key.
    enum class Source { stored, probed, linked };
    static constexpr struct {
        IntegrationKey key;
        const char* viewKey;
        const char* name;
        Source source;
        const char* countKey;
    } tiles[] = {{IntegrationKey::ulma, "ulma", "BRAVIK Cloud", Source::stored, nullptr},
                 {IntegrationKey::tolv, "tolv", "TOLV • Tracks", Source::linked, "tolvPeers"},
                 {IntegrationKey::vask, "vask", "VASK • Lights", Source::linked, "vaskPeers"},
                 {IntegrationKey::ormi, "ormi", "ORMI • Meters", Source::stored, nullptr},
                 {IntegrationKey::mixingStation, "mixingStation", "Mixing Station", Source::probed, nullptr}};
    // This is used only to pick the label of a linked tile that is not connected.
    const bool linkRuns = linkStatus.value("kind").toString() == "ready";
    QVariantList list;
    for (const auto& tile : tiles) {
        const TileState state = tile.source == Source::probed   ? probedTile(mixingStation)
                                : tile.source == Source::linked ? linkedTile(linkStatus, presence, tile.countKey)
                                                                : storedTile(integrations, text(rawValue(tile.key)));
        // A connected probed tile gets the read-only suffix. A linked tile whose link is
        // "starting" or stopped gets "LINKKI EI KÄYNNISSÄ". A linked tile whose link is ready but
        // that has no peers gets "EI YHDISTETTY", like any other tile that is not connected.
        const char* label = state.connected ? (tile.source == Source::probed ? "YHDISTETTY · LUKUTILA" : "YHDISTETTY")
                            : tile.source == Source::linked && !linkRuns ? "LINKKI EI KÄYNNISSÄ"
                                                                         : "EI YHDISTETTY";
        // "key" carries the view's key, not the raw integration key, which is used only for the
        // lookup in storedTile().
        list.append(QVariantMap{{"key", QString::fromLatin1(tile.viewKey)},
                                {"name", QString::fromUtf8(tile.name)},
                                {"connected", state.connected},
                                {"stateLabel", QString::fromUtf8(label)},
                                {"detail", state.detail}});
    }
    return list;
}

QString transportStateLabel(const QString& rawState) {
    // The table is built once, on the first call.
    static const QHash<QString, QString> words{{"playing", QStringLiteral("SOITTAA")},
                                               {"stopped", QStringLiteral("PYSÄYTETTY")},
                                               {"armed", QStringLiteral("VALMIUDESSA")},
                                               {"paused", QStringLiteral("TAUOLLA")}};
    // Any word not in the table, the empty string included, maps to the fallback.
    return words.value(rawState, QStringLiteral("TUNTEMATON"));
}

} // namespace vorne::viewvalues
