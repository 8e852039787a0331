#include "fakes/X32Relay/X32Relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vorne::fakes {

namespace {

std::string randomLoopbackHost(std::mt19937& random) {
    // 127.0.0.1 is left to the rest of the machine.
    std::uniform_int_distribution<int> piece{2, 254};
    return "127." + std::to_string(piece(random)) + "." + std::to_string(piece(random)) + "." +
           std::to_string(piece(random));
}

sockaddr_in addressOf(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

std::mt19937& sharedRandom() {
    static std::mt19937 random{std::random_device{}()};
    return random;
}

} // namespace

X32Relay::X32Relay(std::optional<std::uint16_t> consolePort) : consolePort_(consolePort) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int attempt = 0; attempt < 50 && host_.empty(); ++attempt) {
        const auto candidate = randomLoopbackHost(sharedRandom());
        const auto address = addressOf(candidate, kPort);
        if (::bind(front_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) host_ = candidate;
    }
    if (host_.empty()) throw std::runtime_error("no free loopback address for the relay");
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
    // refuseOthersAfter() must act between two datagrams that a client sends microseconds apart;
    // a real-time relay thread is woken ahead of everything else. Without the right to it the relay
    // still works, it only reacts later under load.
    sched_param priority{};
    priority.sched_priority = 1;
    ::pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &priority);
}

X32Relay::~X32Relay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(front_);
    ::close(wake_);
}

void X32Relay::dropFrom(std::size_t number) {
    std::lock_guard lock{mutex_};
    dropFrom_ = number;
}

void X32Relay::refuseOthersAfter(std::size_t number) {
    std::lock_guard lock{mutex_};
    refuseOthersAfter_ = number;
}

void X32Relay::reopen() {
    std::lock_guard lock{mutex_};
    refuseOthersAfter_.reset();
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(front_, &unspecified, sizeof unspecified);
}

std::vector<std::vector<std::uint8_t>> X32Relay::received() const {
    std::lock_guard lock{mutex_};
    return received_;
}

std::string X32Relay::refusingHost() {
    // An address whose port 10023 is free now stays free: only these tests bind such addresses, and
    // each picks its own at random.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto candidate = randomLoopbackHost(sharedRandom());
        const auto address = addressOf(candidate, kPort);
        if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ::close(probe);
            return candidate;
        }
    }
    ::close(probe);
    throw std::runtime_error("no free loopback address");
}

std::string X32Relay::unconnectableHost() { return "127.255.255.255"; }

// Each client gets a socket of its own toward the console, so the console's answer finds its way
// back to the client that asked, also when many exchanges run at once.
struct X32Relay::Peer {
    sockaddr_in client{};
    int back = -1;
    std::chrono::steady_clock::time_point lastUsed;
};

void X32Relay::run() {
    std::vector<std::uint8_t> buffer(65536);
    std::map<std::pair<std::uint32_t, std::uint16_t>, Peer> peers;
    while (true) {
        std::vector<pollfd> entries{{wake_, POLLIN, 0}, {front_, POLLIN, 0}};
        std::vector<Peer*> order;
        for (auto& [key, peer] : peers) {
            entries.push_back({peer.back, POLLIN, 0});
            order.push_back(&peer);
        }
        if (::poll(entries.data(), entries.size(), 500) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[0].revents) break;
        const auto now = std::chrono::steady_clock::now();

        for (std::size_t i = 0; i < order.size(); ++i) {
            // A pending socket error reads as a failed recv, which also clears it.
            if (!(entries[i + 2].revents & (POLLIN | POLLERR))) continue;
            const auto size = ::recv(order[i]->back, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size < 0) continue;
            order[i]->lastUsed = now;
            ::sendto(front_, buffer.data(), static_cast<std::size_t>(size), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&order[i]->client), sizeof order[i]->client);
        }

        if (entries[1].revents & (POLLIN | POLLERR)) {
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const auto size = ::recvfrom(front_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &length);
            if (size >= 0) {
                bool forward = consolePort_.has_value();
                {
                    std::lock_guard lock{mutex_};
                    received_.emplace_back(buffer.begin(), buffer.begin() + size);
                    const auto number = received_.size();
                    if (dropFrom_ && number >= *dropFrom_) forward = false;
                    if (refuseOthersAfter_ && number == *refuseOthersAfter_) {
                        // From now on the kernel matches only this sender to the socket.
                        ::connect(front_, reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
                    }
                }
                if (forward) {
                    const auto key = std::pair{sender.sin_addr.s_addr, sender.sin_port};
                    auto found = peers.find(key);
                    if (found == peers.end()) {
                        Peer peer{sender, ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), now};
                        const auto console = addressOf("127.0.0.1", *consolePort_);
                        ::connect(peer.back, reinterpret_cast<const sockaddr*>(&console), sizeof console);
                        found = peers.emplace(key, peer).first;
                    }
                    found->second.lastUsed = now;
                    ::send(found->second.back, buffer.data(), static_cast<std::size_t>(size), MSG_DONTWAIT);
                }
            }
        }

        // An exchange lasts well under a second; its client port is not used again.
        for (auto it = peers.begin(); it != peers.end();) {
            if (now - it->second.lastUsed > std::chrono::seconds{3}) {
                ::close(it->second.back);
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [key, peer] : peers) ::close(peer.back);
}

} // namespace vorne::fakes
