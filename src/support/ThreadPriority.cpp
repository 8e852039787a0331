#include "support/ThreadPriority.hpp"

#include <algorithm>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace vorne {

bool requestRealtimeScheduling(int priority) {
    const auto roundRobinAt = [](int level) {
        sched_param parameters{};
        parameters.sched_priority = level;
        return ::pthread_setschedparam(::pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &parameters) == 0;
    };
    if (roundRobinAt(priority)) return true;
    // Without the capability the account's limit is the highest priority it may take.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur < 1) return false;
    return roundRobinAt(static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(priority))));
}

} // namespace vorne
