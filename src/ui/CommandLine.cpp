/*
 * Turns the arguments into a CommandLineAnswer: help or version give text for standard output with
 * exit code 0, an unknown option or a stray argument gives a message for standard error with code
 * 2, and no arguments opens the window.
 */
#include "ui/CommandLine.hpp"

#include <string_view>

namespace vorne {

namespace {

constexpr std::string_view usageText = "Käyttö: vorne [-h | --help | --version]\n"
                                       "\n"
                                       "BRAVIK Cloud Server: paikallinen keikka- ja laiteagentti Linuxille.\n"
                                       "Ilman valitsimia avaa ikkunan. Ohjelmaa voi ajaa vain yhtenä kerrallaan; uusi\n"
                                       "käynnistys tuo käynnissä olevan ikkunan esiin.\n"
                                       "\n"
                                       "Valitsimet:\n"
                                       "  -h, --help   näyttää tämän ohjeen\n"
                                       "  --version    näyttää ohjelman version\n";

// GNU tools answer a wrong command line with 2.
constexpr int usageErrorCode = 2;

CommandLineAnswer refused(std::string reason) {
    // The message starts with the program name and ends by pointing at --help.
    return {false, usageErrorCode, {}, "vorne: " + reason + "\nOhje: vorne --help\n"};
}

} // namespace

std::string versionText() { return std::string{"vorne "} + VORNE_VERSION; }

CommandLineAnswer readCommandLine(std::span<const char* const> arguments) {
    bool help = false;
    bool version = false;
    // The first bad argument ends the reading, so "--version -x" is refused rather than printing
    // the version.
    for (const std::string_view argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument.starts_with('-')) {
            return refused("tuntematon valitsin \"" + std::string{argument} + "\"");
        } else {
            return refused("ylimääräinen argumentti \"" + std::string{argument} + "\"");
        }
    }
    // Help wins over version: "--version -h" prints the usage. Repeating an option changes
    // nothing.
    if (help) return {false, 0, std::string{usageText}, {}};
    if (version) return {false, 0, versionText() + "\n", {}};
    // A default answer opens the window with exit code 0.
    return {};
}

} // namespace vorne
