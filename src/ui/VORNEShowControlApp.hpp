#pragma once

#include <functional>

namespace vorne {

class VORNEAppModel;

// The application: the Qt event loop on the main thread, the one model with its three services,
// and the one window that shows it. One instance per user: a later start raises the running one's
// window and exits. No options but -h, --help and --version, no configuration file, no other window.
class VORNEShowControlApp {
public:
    // Called once on the main thread when the window has loaded, before the event loop runs. The
    // program passes none; whole-program runs with the LAN link started at launch pass
    // startLinkAtLaunch() (ui/LinkAtLaunch.hpp).
    using Started = std::function<void(VORNEAppModel&)>;

    // Returns when the application quits, or at once for the command line's answers and a later start.
    static int run(int argc, char** argv, const Started& started = {});
};

} // namespace vorne
