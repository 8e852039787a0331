// The program with its LAN link started once the offline view is up, for tests of the whole
// running process; it reports on standard output as the soak's host does.
#include "ui/LinkAtLaunch.hpp"

int main(int argc, char** argv) { return vorne::VORNEShowControlApp::run(argc, argv, vorne::startLinkAtLaunch()); }
