/*
 * Checks InstanceLock, whose state is held when this object got the lock on the file,
 * heldElsewhere while another holder has it, and unavailable when the file cannot be opened. Tests
 * cover release when the holding object is destroyed, release when a holding process is killed,
 * and a child program started while holding not keeping the lock.
 */
#include "support/InstanceLock.hpp"
#include "common/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorne {
namespace {

using State = InstanceLock::State;

TEST(InstanceLock, OneHolderAtATimeAndTheNextOnceItIsGone) {
    testing::ScratchFolder folder;
    const auto file = folder / "instance.lock";
    {
        // A second object in the same process is refused too, so the lock belongs to the object,
        // not the process.
        InstanceLock first{file};
        EXPECT_EQ(first.state(), State::held);
        InstanceLock second{file};
        EXPECT_EQ(second.state(), State::heldElsewhere);
    }
    InstanceLock next{file};
    EXPECT_EQ(next.state(), State::held);
    EXPECT_EQ(InstanceLock{folder / "no-such-folder" / "instance.lock"}.state(), State::unavailable);
}

// A process that holds the lock until it is killed; it says so on a pipe once it holds it.
pid_t holdInChild(const std::filesystem::path& file) {
    // The pipe makes the parent wait until the child has tried the lock, so the parent never
    // checks before the child holds it.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        InstanceLock lock{file};
        const char held = lock.state() == State::held ? 'y' : 'n';
        [[maybe_unused]] const auto written = ::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    // A 'y' byte means the child holds the lock. Any other byte, or a pipe closed without a byte,
    // makes the function return -1.
    const bool told = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
    return told ? child : -1;
}

TEST(InstanceLock, AHolderThatCrashedBlocksNoOne) {
    testing::ScratchFolder folder;
    const auto file = folder / "instance.lock";
    const pid_t holder = holdInChild(file);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(InstanceLock{file}.state(), State::heldElsewhere);
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    // The file stays behind, as after any crash.
    EXPECT_TRUE(std::filesystem::exists(file));
    // The file left behind does not block; only a live holder counts.
    EXPECT_EQ(InstanceLock{file}.state(), State::held);
}

TEST(InstanceLock, AProgramTheHolderStartedDoesNotKeepIt) {
    testing::ScratchFolder folder;
    const auto file = folder / "instance.lock";
    pid_t started = -1;
    {
        InstanceLock lock{file};
        ASSERT_EQ(lock.state(), State::held);
        char sleep[] = "sleep";
        char seconds[] = "3";
        char* arguments[] = {sleep, seconds, nullptr};
        // The spawned sleep outlives the lock object by about three seconds, so the check below
        // runs while it is still alive.
        ASSERT_EQ(::posix_spawnp(&started, "sleep", nullptr, nullptr, arguments, environ), 0);
    }
    EXPECT_EQ(InstanceLock{file}.state(), State::held);
    ::kill(started, SIGKILL);
    ::waitpid(started, nullptr, 0);
}

} // namespace
} // namespace vorne
