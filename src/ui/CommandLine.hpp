#pragma once

#include <span>
#include <string>

namespace vorne {

// What the command line asks of the program. It takes no arguments of its own besides -h, --help
// and --version, which are answered at once, before anything needs a display or a session bus.
struct CommandLineAnswer {
    // Open the window; otherwise print the two texts and exit with the code.
    bool opensWindow = true;
    int exitCode = 0;
    std::string standardOutput;
    std::string standardError;
};

// `arguments` without the program's own name.
CommandLineAnswer readCommandLine(std::span<const char* const> arguments);

// "vorne <version>".
std::string versionText();

} // namespace vorne
