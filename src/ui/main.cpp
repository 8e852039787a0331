/*
 * Hands the command line to VORNEShowControlApp::run and returns its result.
 */
#include "ui/VORNEShowControlApp.hpp"

int main(int argc, char** argv) { return vorne::VORNEShowControlApp::run(argc, argv); }
