#pragma once

#include <functional>

namespace vorne {

class VORNEAppModel;

// The application: the Qt event loop on the main thread, the one model with its three services,
// and the one window that shows it. No options, no configuration file, no other window.
class VORNEShowControlApp {
public:
    // Called once on the main thread when the window has loaded, before the event loop runs. The
    // program passes none; whole-program runs with the LAN link started at launch pass
    // startLinkAtLaunch() (ui/LinkAtLaunch.hpp).
    using Started = std::function<void(VORNEAppModel&)>;

    // Returns when the application quits.
    static int run(int argc, char** argv, const Started& started = {});
};

} // namespace vorne
