#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorne::testing {

// A network namespace of the calling thread's own with its loopback up, in which a test can make a
// peer on the loopback vanish as a device that left the Wi-Fi does: every packet to and from its
// port is dropped, so no FIN or RST ever comes. Sockets made on the thread meanwhile live there,
// whichever thread serves them later. Needs root and nftables' `nft`.
class PrivateNetwork {
public:
    // None, with the reason in `whyNot`, where the namespace or nftables cannot be had.
    static std::unique_ptr<PrivateNetwork> enter(std::string& whyNot) {
        if (std::system("command -v nft >/dev/null 2>&1") != 0) {
            whyNot = "nftables' nft is not installed";
            return nullptr;
        }
        const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0) {
            whyNot = "the thread's network namespace cannot be opened";
            return nullptr;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            ::close(original);
            whyNot = "no network namespace of our own (needs root)";
            return nullptr;
        }
        std::unique_ptr<PrivateNetwork> network{new PrivateNetwork(original)};
        if (!bringLoopbackUp()) {
            whyNot = "the loopback of the new namespace does not come up";
            return nullptr;
        }
        if (std::system("nft add table inet vanish && "
                        "nft 'add chain inet vanish out { type filter hook output priority 0; }'") != 0) {
            whyNot = "nft refuses to make a table";
            return nullptr;
        }
        return network;
    }

    ~PrivateNetwork() {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }

    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // From now on nothing reaches or leaves the loopback port `port`.
    bool cutOff(std::uint16_t port) {
        const auto p = std::to_string(port);
        return std::system(("nft add rule inet vanish out tcp sport " + p +
                            " drop && nft add rule inet vanish out tcp dport " + p + " drop")
                               .c_str()) == 0;
    }

private:
    explicit PrivateNetwork(int original) : original_(original) {}

    static bool bringLoopbackUp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        return up;
    }

    int original_;
};

} // namespace vorne::testing
