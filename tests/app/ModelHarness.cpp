/*
 * Turns the model's property announcements into text that tests can compare with string literals.
 * AssignmentLog::attach subscribes to the model; on each announced Property it locks the log and
 * stores the property with the value currentValue reads from the model's getter at that moment.
 * propertyName and the describe overloads give a fixed spelling for names, access states and
 * service statuses. The query methods values, changesBesidesMixingStation and sequence each take a
 * locked copy through entries() and filter it, keeping announcement order.
 */
#include "ModelHarness.hpp"

#include "mixer/MixingStationClient.hpp"
#include "support/ServiceStatus.hpp"

namespace vorne::testing {

namespace {

// Only the ready and failed kinds carry data, so a ready status on port 8080 reads "ready:8080"
// and a failed one "failed:" plus its text; the "?" after the switch covers a kind outside the
// listed cases.
std::string describeStatus(const ServiceStatus& status) {
    using Case = ServiceStatus::Case;
    switch (status.kind()) {
    case Case::ready: return "ready:" + std::to_string(status.port());
    case Case::failed: return "failed:" + status.text();
    case Case::stopped: return "stopped";
    case Case::starting: return "starting";
    }
    return "?";
}

// Only the connection state is rendered, as a single word, so two snapshots in the same state give
// the same entry.
std::string describeSnapshot(const MixingStationSnapshot& snapshot) {
    switch (snapshot.state) {
    case MixingStationSnapshot::ConnectionState::checking: return "checking";
    case MixingStationSnapshot::ConnectionState::connected: return "connected";
    case MixingStationSnapshot::ConnectionState::available: return "available";
    case MixingStationSnapshot::ConnectionState::unavailable: return "unavailable";
    }
    return "?";
}

// Joins the strings `id` gives with commas and no spaces: items with ids 3 and 5 give "3,5", and
// an empty vector gives "".
template <class T, class Id>
std::string ids(const std::vector<T>& items, Id id) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ",";
        out += id(item);
    }
    return out;
}

// Renders the value from the getter at the time of the call, not a value carried by the
// announcement. Collections appear as their joined ids, empty optionals as "none", flags as "true"
// or "false", and liveState only by its revision.
std::string currentValue(const VORNEAppModel& model, VORNEAppModel::Property property) {
    using Property = VORNEAppModel::Property;
    switch (property) {
    case Property::accessState: return describe(model.accessState());
    case Property::cachedBundles:
        return ids(model.cachedBundles(), [](const OfflineShowPackageManifest& m) { return std::to_string(m.id); });
    case Property::workspaces:
        return ids(model.workspaces(), [](const BandWorkspace& w) { return std::to_string(w.id); });
    case Property::cloudShows: return ids(model.cloudShows(), [](const VorneShow& s) { return std::to_string(s.id); });
    case Property::liveState: return "revision " + std::to_string(model.liveState().revision);
    // Each optional is tested before it is dereferenced, so an unset selection is logged as "none"
    // instead of failing.
    case Property::selectedBundleID: return model.selectedBundleID() ? model.selectedBundleID()->text() : "none";
    case Property::selectedWorkspaceID:
        return model.selectedWorkspaceID() ? std::to_string(*model.selectedWorkspaceID()) : "none";
    case Property::username: return model.username();
    case Property::password: return model.password();
    case Property::notice: return model.notice();
    case Property::isWorking: return model.isWorking() ? "true" : "false";
    case Property::synchronizingShowID:
        return model.synchronizingShowID() ? std::to_string(*model.synchronizingShowID()) : "none";
    case Property::localAgentStatus: return describe(model.localAgentStatus());
    case Property::localPairingToken: return model.localPairingToken();
    case Property::bravikCloudAgentStatus: return describe(model.bravikCloudAgentStatus());
    case Property::mixingStation: return describeSnapshot(model.mixingStation());
    case Property::waitingForKeyring: return model.waitingForKeyring() ? "true" : "false";
    // With 2 and 0 peers and the name "Desk" this gives "tolv 2 vask 0 name Desk".
    case Property::gignetPresence: {
        const auto& p = model.gignetPresence();
        return "tolv " + std::to_string(p.tolvPeers) + " vask " + std::to_string(p.vaskPeers) + " name " +
               p.advertisedName;
    }
    case Property::openBundle: return model.openBundle() ? std::to_string(model.openBundle()->show.id) : "none";
    }
    return "?";
}

} // namespace

// Returns the enumerator's own spelling, which becomes the "name" part of the "name=value" strings
// built by sequence and changesBesidesMixingStation.
std::string propertyName(VORNEAppModel::Property property) {
    using Property = VORNEAppModel::Property;
    switch (property) {
    case Property::accessState: return "accessState";
    case Property::cachedBundles: return "cachedBundles";
    case Property::workspaces: return "workspaces";
    case Property::cloudShows: return "cloudShows";
    case Property::liveState: return "liveState";
    case Property::selectedBundleID: return "selectedBundleID";
    case Property::selectedWorkspaceID: return "selectedWorkspaceID";
    case Property::username: return "username";
    case Property::password: return "password";
    case Property::notice: return "notice";
    case Property::isWorking: return "isWorking";
    case Property::synchronizingShowID: return "synchronizingShowID";
    case Property::localAgentStatus: return "localAgentStatus";
    case Property::localPairingToken: return "localPairingToken";
    case Property::bravikCloudAgentStatus: return "bravikCloudAgentStatus";
    case Property::mixingStation: return "mixingStation";
    case Property::waitingForKeyring: return "waitingForKeyring";
    case Property::gignetPresence: return "gignetPresence";
    case Property::openBundle: return "openBundle";
    }
    return "?";
}

std::string describe(VORNEAccessState state) {
    switch (state) {
    case VORNEAccessState::loading: return "loading";
    case VORNEAccessState::signedOut: return "signedOut";
    case VORNEAccessState::offlineReady: return "offlineReady";
    case VORNEAccessState::onlineReady: return "onlineReady";
    }
    return "?";
}

// Exposes the file-local describeStatus, so currentValue and the tests spell statuses the same
// way.
std::string describe(const ServiceStatus& status) { return describeStatus(status); }

void AssignmentLog::attach(VORNEAppModel& model) {
    // The callback may run while test threads read the log, so it takes mutex_. It captures the
    // log and the model by reference, so both must outlive the subscription.
    model.subscribe([this, &model](VORNEAppModel::Property property) {
        std::lock_guard lock(mutex_);
        // currentValue runs while the lock is held, so each entry's value is read and stored in
        // one step.
        entries_.push_back({property, currentValue(model, property)});
    });
}

std::vector<std::string> AssignmentLog::values(Property property) const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) {
        if (entry.property == property) out.push_back(entry.value);
    }
    return out;
}

// Builds "name=value" strings in announcement order, for example "notice=Saved" followed by
// "isWorking=false".
std::vector<std::string> AssignmentLog::changesBesidesMixingStation() const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) {
        if (entry.property != Property::mixingStation) out.push_back(propertyName(entry.property) + "=" + entry.value);
    }
    return out;
}

// The outer loop over entries keeps the announcement order across properties. Because the inner
// loop walks the list, a property listed twice is pushed twice for each of its entries.
std::vector<std::string> AssignmentLog::sequence(std::initializer_list<Property> properties) const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) {
        for (const auto property : properties) {
            if (entry.property == property) out.push_back(propertyName(property) + "=" + entry.value);
        }
    }
    return out;
}

} // namespace vorne::testing
