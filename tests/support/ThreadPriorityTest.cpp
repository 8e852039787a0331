/*
 * Checks requestRealtimeScheduling. When granted, it puts the calling thread on round-robin at the
 * requested priority, and children forked from it run under the ordinary policy. Without
 * CAP_SYS_NICE, the account's RLIMIT_RTPRIO decides: a limit of 0 refuses the request, and a lower
 * limit caps the priority. The unprivileged cases run in a forked child, so dropping the
 * capability there leaves the test process unchanged. schedulingOfThisThread reads back what was
 * actually set.
 */
#include "support/ThreadPriority.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vorne {
namespace {

// Both fields stay at -1 when the query fails, which matches no real policy.
struct Scheduling {
    int policy = -1;
    int priority = -1;
};

Scheduling schedulingOfThisThread() {
    Scheduling scheduling;
    sched_param parameters{};
    if (::pthread_getschedparam(::pthread_self(), &scheduling.policy, &parameters) == 0) {
        // The reset-on-fork flag is masked off in case it is ORed into the reported policy, so the
        // policy compares equal to SCHED_RR.
        scheduling.policy &= ~SCHED_RESET_ON_FORK;
        scheduling.priority = parameters.sched_priority;
    }
    return scheduling;
}

// Runs `check` in a child process whose account has no CAP_SYS_NICE and the real-time limit
// `rtprio`; the child's exit status: 0 when the check held, 2 when the limit could not be set.
int inUnprivilegedChild(rlim_t rtprio, const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{rtprio, rtprio};
        // Soft and hard limit are both set to rtprio; if the hard limit cannot be moved (exit 2),
        // the caller skips.
        if (::setrlimit(RLIMIT_RTPRIO, &limit) != 0) ::_exit(2);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
        // With CAP_SYS_NICE at 23, this clears bit 23 of word 0. It is cleared from both the
        // effective and the permitted set, so the child cannot take it back.
        data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait, and a child that ended by a signal rather than an
    // exit.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ThreadPriority, AGrantedRequestRunsRoundRobinAndChildrenRunOrdinarily) {
    const bool granted = requestRealtimeScheduling(5);
    const auto scheduling = schedulingOfThisThread();
    if (!granted) {
        // A refused request must leave the thread on the ordinary policy.
        EXPECT_EQ(scheduling.policy, SCHED_OTHER);
        GTEST_SKIP() << "this account may not use real-time scheduling";
    }
    EXPECT_EQ(scheduling.policy, SCHED_RR);
    EXPECT_EQ(scheduling.priority, 5);
    const pid_t child = ::fork();
    // The child reports its own policy through its exit status, since it cannot make gtest
    // expectations itself.
    if (child == 0) ::_exit(::sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child kept the real-time policy";
    // Putting the thread back on the ordinary policy keeps later tests in this process off
    // real-time.
    const sched_param ordinary{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
}

TEST(ThreadPriority, WithoutTheCapabilityOrALimitTheRequestIsRefused) {
    EXPECT_EQ(inUnprivilegedChild(
                  0, [] { return !requestRealtimeScheduling(5) && schedulingOfThisThread().policy == SCHED_OTHER; }),
              0);
}

TEST(ThreadPriority, WithoutTheCapabilityTheAccountsLimitIsTheHighestPriority) {
    // Priority 10 is asked for under a limit of 3, so success means being granted exactly 3.
    const int limited = inUnprivilegedChild(3, [] {
        const auto granted = requestRealtimeScheduling(10);
        const auto scheduling = schedulingOfThisThread();
        return granted && scheduling.policy == SCHED_RR && scheduling.priority == 3;
    });
    if (limited == 2) GTEST_SKIP() << "this account may not raise its real-time limit";
    EXPECT_EQ(limited, 0);
}

} // namespace
} // namespace vorne
