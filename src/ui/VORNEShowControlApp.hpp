#pragma once

namespace vorne {

// The application: the Qt event loop on the main thread, the one model with its three services,
// and the one window that shows it. No options, no configuration file, no other window.
class VORNEShowControlApp {
public:
    // Returns when the application quits.
    static int run(int argc, char** argv);
};

} // namespace vorne
