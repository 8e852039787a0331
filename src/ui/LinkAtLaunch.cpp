/*
 * Makes the Started callback that drives one launch through the model's notifications: each
 * property change reruns step, which starts the local agent once the offline or online view is
 * ready with a bundle selected, and prints a single outcome line.
 */
#include "ui/LinkAtLaunch.hpp"

#include "app/VORNEAppModel.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace vorne {

namespace {

void tell(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output is fully buffered on a pipe; flushing lets a watching process see the line
    // at once.
    std::fflush(stdout);
}

// What one run has done so far; the model's subscription holds it for the life of the model.
struct LinkAtLaunch {
    bool linkStarted = false;
    bool reported = false;

    void step(VORNEAppModel& model) {
        const auto access = model.accessState();
        const bool viewUp = access == VORNEAccessState::offlineReady || access == VORNEAccessState::onlineReady;
        // linkStarted keeps startLocalAgent to a single call however many notifications follow.
        if (!linkStarted && viewUp && model.selectedBundle()) {
            linkStarted = true;
            model.startLocalAgent();
        }
        if (reported) return;
        const auto& status = model.localAgentStatus();
        // Ready with an empty token reports nothing yet and waits for a later notification.
        if (status.kind() == ServiceStatus::Case::ready && !model.localPairingToken().empty()) {
            report("pairing-code " + model.localPairingToken());
        } else if (status.kind() == ServiceStatus::Case::failed) {
            report("link-failed " + status.text());
        } else if (access == VORNEAccessState::signedOut) {
            report("link-failed no offline view: " + model.notice());
        }
    }

    void report(const std::string& line) {
        tell(line);
        reported = true;
    }
};

} // namespace

VORNEShowControlApp::Started startLinkAtLaunch() {
    return [](VORNEAppModel& model) {
        auto run = std::make_shared<LinkAtLaunch>();
        model.subscribe([run, &model](VORNEAppModel::Property) { run->step(model); });
        // Stepping once at once covers a model that is already ready before any change is
        // notified.
        run->step(model);
    };
}

} // namespace vorne
