#pragma once

#include "ui/VORNEShowControlApp.hpp"

namespace vorne {

// For runs of the whole program with no one at the window (the soak, the quitting test): once the
// offline view is up with a package selected, starts the LAN link as the window's start button
// would, and tells on one line of standard output how that went:
//   "pairing-code <code>"       the link is ready
//   "link-failed <text>"        the link failed, or no offline view opened (with the notice)
VORNEShowControlApp::Started startLinkAtLaunch();

} // namespace vorne
