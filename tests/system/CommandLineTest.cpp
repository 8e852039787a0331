/*
 * Runs the executable with --help, -h, --version and an unknown option in a stripped environment.
 * It checks exit codes, the exact standard output and error, and that nothing was written into the
 * home folder. runProgram is the single helper: it builds the environment, waits up to five
 * seconds and returns a Run whose exit code is -1 when the process hung or did not exit normally.
 */
#include "common/ScratchFolder.hpp"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>

namespace vorne::testing {
namespace {

// The defaults describe a run that did not finish: exit code -1 and both outputs empty.
struct Run {
    int exitCode = -1;
    std::string output;
    std::string error;
};

// The program with a home folder of its own and no display, no window system and no session bus.
Run runProgram(const QStringList& arguments, const std::filesystem::path& home) {
    // Starts from an empty environment, so no display, window-system or bus variables leak in from
    // the test runner; only PATH is carried over.
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("HOME", QString::fromStdString(home.string()));
    // The runtime folder is the same scratch home, so anything written there also fails the
    // emptiness check at the end.
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.string()));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(VORNE_EXECUTABLE, arguments);
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished();
        // A hang returns the default Run, whose -1 fails every exit-code check.
        return {};
    }
    return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
            program.readAllStandardOutput().toStdString(), program.readAllStandardError().toStdString()};
}

TEST(ProgramCommandLine, HelpAndVersionAnswerAtOnceWithoutADisplayAndAWrongOptionIsRefused) {
    ScratchFolder home;
    // Owner-only permissions on the scratch folder, which also serves as the runtime folder.
    std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
    for (const char* help : {"--help", "-h"}) {
        const auto run = runProgram({help}, home.path());
        EXPECT_EQ(run.exitCode, 0) << help << ": " << run.error;
        // rfind from position 0 returns 0 only when the output begins with this text.
        EXPECT_EQ(run.output.rfind("Käyttö: vorne", 0), 0u) << run.output;
        EXPECT_EQ(run.error, "");
    }
    const auto version = runProgram({"--version"}, home.path());
    EXPECT_EQ(version.exitCode, 0) << version.error;
    EXPECT_EQ(version.output.rfind("vorne ", 0), 0u) << version.output;
    EXPECT_EQ(version.error, "");

    const auto wrong = runProgram({"--frobnicate"}, home.path());
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.output, "");
    EXPECT_EQ(wrong.error, "vorne: tuntematon valitsin \"--frobnicate\"\nOhje: vorne --help\n");

    // Help, version and the refused option together must leave the home folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "answering the command line wrote files";
}

} // namespace
} // namespace vorne::testing
