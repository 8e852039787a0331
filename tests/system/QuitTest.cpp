// The program itself, quit with SIGTERM while its LAN link runs.
#include "ProgramProcess.hpp"
#include "WindowFixture.hpp"

#include "app/CredentialsVault.hpp"
#include "fakes/DBus/PrivateBus.hpp"
#include "fakes/SecretService/SecretServiceTools.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/Uuid.hpp"

#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A HOME with the XDG folders in it, removed with the object.
struct TemporaryHome {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("vorne-quit-" + Uuid::random().text());

    TemporaryHome() {
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    }
    ~TemporaryHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path dataHome() const { return root / ".local" / "share"; }

    std::vector<std::string> environment() const {
        return {"HOME=" + root.string(),
                "XDG_DATA_HOME=" + dataHome().string(),
                "XDG_CONFIG_HOME=" + (root / ".config").string(),
                "XDG_CACHE_HOME=" + (root / ".cache").string(),
                "XDG_STATE_HOME=" + (root / ".local" / "state").string(),
                "XDG_RUNTIME_DIR=" + (root / "run").string()};
    }
};

// One package and a stored session: enough for the program to open its offline view on that show
// without asking the cloud. The session goes to this process's session bus.
void seedOfflineShow(const TemporaryHome& home) {
    asio::thread_pool pool(1);
    {
        OfflineShowStore store(pool.get_executor(), home.dataHome() / "fi.velmor.vorne");
        auto bundle = makeBundle("Kevätkiertue: Oulu", "2026-05-01", "Revontuli", 5);
        bundle.setlists = {makeSetlist("A", "Pääsetti", {{"s1", "Eka", "", "3:10"}})};
        store.blocking().saveBundle(bundle);
    }
    pool.join();
    CredentialsVault{}.save({"stored-token", "2030-01-01T00:00:00Z"});
}

// Runs in a child process whose session bus is a keyring of its own, so that the session it stores
// reaches the started program and no other test. Exits 0 when the program quit in time.
[[noreturn]] void quitWithSilentAvahi() {
    std::string failure;
    {
        TemporaryHome home;
        PrivateSecretService keyring;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
        seedOfflineShow(home);
        // The program's system bus, where the Avahi name belongs to a peer that never answers.
        PrivateBus systemBus;
        SilentNameOwner avahi{systemBus.address(), "org.freedesktop.Avahi"};

        auto extra = home.environment();
        extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + keyring.address());
        extra.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemBus.address());
        extra.push_back("QT_QPA_PLATFORM=offscreen");
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) std::_Exit(2);
        const pid_t program = spawnProgram({VORNE_LINK_HOST}, programEnvironment(extra), -1, output[1]);
        ::close(output[1]);
        const auto said = firstLine(output[0], 30s);
        if (said.rfind("pairing-code ", 0) != 0) {
            failure = "the LAN link never became ready: \"" + said + "\"";
            ::kill(program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        } else {
            // Long enough for the advertiser to be waiting on the daemon.
            std::this_thread::sleep_for(300ms);
            const auto signalled = Clock::now();
            ::kill(program, SIGTERM);
            // Waits past the bound only to tell how late the program was.
            const auto exit = awaitExit(program, signalled, 30s);
            if (!exit) {
                failure = "the program still ran 30 s after SIGTERM";
            } else if (exit->after >= 5s) {
                failure = "the program exited " + std::to_string(exit->after.count()) + " ms after SIGTERM";
            } else if (!WIFEXITED(exit->status) || WEXITSTATUS(exit->status) != 0) {
                failure = "the program ended with wait status " + std::to_string(exit->status);
            }
        }
        ::close(output[0]);
    }
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

TEST(QuitDeathTest, TheProgramExitsWithinFiveSecondsOfSigtermWhileAvahiNeverAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quitWithSilentAvahi(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorne::testing
