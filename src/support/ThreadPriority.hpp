#pragma once

namespace vorne {

// Real-time round-robin scheduling for the calling thread, so that it runs as soon as it wakes
// instead of waiting for a core that ordinary work holds. Granted when the process may have it:
// with CAP_SYS_NICE at `priority`, else at most at the account's real-time limit (RLIMIT_RTPRIO,
// e.g. an "rtprio" line in limits.conf). True when granted; otherwise the thread keeps its
// scheduling. Processes the thread starts run under the ordinary policy.
bool requestRealtimeScheduling(int priority);

} // namespace vorne
