#pragma once

// The program itself in a process of its own, for the scenarios that send it signals or read its
// memory from outside.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorne::testing {

// This process's environment without what points at its own home, buses and display, with `extra`.
inline std::vector<std::string> programEnvironment(const std::vector<std::string>& extra) {
    const char* dropped[] = {"HOME=", "XDG_", "DBUS_", "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const char* prefix : dropped) keep = keep && entry.rfind(prefix, 0) != 0;
        if (keep) environment.push_back(entry);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

// The first line the program writes to `fd`, or what it had written when `within` passed or the
// pipe closed.
inline std::string firstLine(int fd, std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    std::string text;
    const auto until = Clock::now() + within;
    while (text.find('\n') == std::string::npos && Clock::now() < until) {
        pollfd wanted{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(&wanted, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
        char buffer[256];
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

// How long `pid` took to exit, and its wait status; nothing if it still ran after `within` (it is
// then killed).
struct Exit {
    std::chrono::milliseconds after;
    int status;
};
inline std::optional<Exit> awaitExit(pid_t pid, std::chrono::steady_clock::time_point since,
                                     std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    while (Clock::now() - since < within) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return Exit{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since), status};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

} // namespace vorne::testing
