#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorne::testing {

// Makes file permissions bind the calling thread, and every thread it starts afterwards, as they
// bind an ordinary account, also when the tests run as root: the capabilities that override them
// leave the effective set while this lives (they stay permitted and come back at the end). Make it
// before the threads that should be bound.
class PermissionsBind {
public:
    PermissionsBind() { setOverrides(false); }
    ~PermissionsBind() { setOverrides(true); }
    PermissionsBind(const PermissionsBind&) = delete;
    PermissionsBind& operator=(const PermissionsBind&) = delete;

private:
    static void setOverrides(bool raised) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        for (const unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            auto& set = data[capability / 32];
            const unsigned bit = 1u << (capability % 32);
            set.effective = raised ? set.effective | (set.permitted & bit) : set.effective & ~bit;
        }
        ::syscall(SYS_capset, &header, data);
    }
};

} // namespace vorne::testing
