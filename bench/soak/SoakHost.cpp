// The product as `vorne` runs it, with one difference: once the offline view is up it starts the
// LAN link, as the window's start button would, and prints the pairing code on one line of its
// standard output ("pairing-code <code>") when the link is ready.
#include "app/VORNEAppModel.hpp"
#include "lanagent/LANShowAgent.hpp"
#include "ui/VORNEShowControlApp.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace vorne;
    bool linkStarted = false;
    bool reported = false;
    return VORNEShowControlApp::run(argc, argv, [&](VORNEAppModel& model) {
        const auto step = [&model, &linkStarted, &reported](VORNEAppModel::Property) {
            const auto access = model.accessState();
            const bool viewUp = access == VORNEAccessState::offlineReady || access == VORNEAccessState::onlineReady;
            if (!linkStarted && viewUp && model.selectedBundle()) {
                linkStarted = true;
                model.startLocalAgent();
            }
            if (reported) return;
            const auto& status = model.localAgentStatus();
            if (status.kind() == LANShowAgentStatus::Case::ready && !model.localPairingToken().empty()) {
                std::printf("pairing-code %s\n", model.localPairingToken().c_str());
                std::fflush(stdout);
                reported = true;
            } else if (status.kind() == LANShowAgentStatus::Case::failed) {
                std::printf("link-failed %s\n", status.text().c_str());
                std::fflush(stdout);
                reported = true;
            } else if (access == VORNEAccessState::signedOut) {
                std::printf("link-failed no offline view: %s\n", model.notice().c_str());
                std::fflush(stdout);
                reported = true;
            }
        };
        model.subscribe(step);
        step(VORNEAppModel::Property::accessState);
    });
}
