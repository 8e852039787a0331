/*
 * Runs readCommandLine over a table of argument lists. For each it checks whether the window
 * opens, the exit code, the start of standard output, whether output is empty, and standard error
 * exactly.
 */
#include "ui/CommandLine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorne {
namespace {

TEST(CommandLine, AnswersHelpAndVersionAndRefusesEverythingElse) {
    const std::string usageStart = "Käyttö: vorne [-h | --help | --version]\n";
    struct Case {
        std::vector<const char*> arguments;
        bool opensWindow;
        int exitCode;
        std::string outputStart;
        std::string error;
    };
    // No arguments opens the window with no output. An unknown option or an extra argument exits
    // with 2 and a message on standard error, even after --help.
    const Case cases[] = {
        {{}, true, 0, "", ""},
        {{"--help"}, false, 0, usageStart, ""},
        {{"-h"}, false, 0, usageStart, ""},
        {{"--version"}, false, 0, versionText() + "\n", ""},
        // Help wins over the version, as with GNU tools.
        {{"--version", "-h"}, false, 0, usageStart, ""},
        {{"--frobnicate"}, false, 2, "", "vorne: tuntematon valitsin \"--frobnicate\"\nOhje: vorne --help\n"},
        {{"--help", "-platform"}, false, 2, "", "vorne: tuntematon valitsin \"-platform\"\nOhje: vorne --help\n"},
        {{"show.json"}, false, 2, "", "vorne: ylimääräinen argumentti \"show.json\"\nOhje: vorne --help\n"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const char* argument : c.arguments) trace += std::string(argument) + " ";
        SCOPED_TRACE(trace);
        const auto answer = readCommandLine(c.arguments);
        EXPECT_EQ(answer.opensWindow, c.opensWindow);
        EXPECT_EQ(answer.exitCode, c.exitCode);
        // Only the start is compared, because the usage and version texts go on; the next check
        // makes an empty expected start mean no output at all.
        EXPECT_EQ(answer.standardOutput.substr(0, c.outputStart.size()), c.outputStart);
        EXPECT_EQ(answer.standardOutput.empty(), c.outputStart.empty());
        EXPECT_EQ(answer.standardError, c.error);
    }
}

} // namespace
} // namespace vorne
