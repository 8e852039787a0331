// The product as `vorne` runs it, with one difference: once the offline view is up it starts the
// LAN link, as the window's start button would, and prints the pairing code on one line of its
// standard output ("pairing-code <code>") when the link is ready. The system tests and the
// benchmarks run it.
#include "ui/LinkAtLaunch.hpp"

int main(int argc, char** argv) { return vorne::VORNEShowControlApp::run(argc, argv, vorne::startLinkAtLaunch()); }
