/*
 * Runs the avahi-browse tool against the system bus captured when the program loads and parses its
 * parsable output into BrowsedService records. browseServices makes one browse, and
 * waitForServices repeats it every 200 ms until a predicate holds or the wait runs out.
 * ChildProcess starts a program from PATH and keeps its pid until terminate sends SIGTERM and
 * reaps it.
 */
#include "DnsSdTools.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Handed to posix_spawnp so each child gets this process's current environment, including any bus
// address a test has set with setenv.
extern char** environ;

namespace vorne::testing {

namespace {

// Taken when the test program loads, before any test points the variable elsewhere.
const std::string initialSystemBus = [] {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // An unset or empty variable falls back to the default system bus socket.
    return std::string{address && *address ? address : "unix:path=/run/dbus/system_bus_socket"};
}();

// Splits on every ';' and keeps empty fields: "a;;b" gives three fields, and an empty line gives
// one empty field.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (const char c : line) {
        if (c == ';') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// avahi-browse writes "\032" for a blank and "\\" for a backslash.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash and three decimal digits become one byte, so "\032" gives char 32. Any other
        // backslash keeps the next character as it is, and a lone trailing backslash is kept.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string realSystemBusAddress() { return initialSystemBus; }

std::vector<BrowsedService> browseServices(const std::string& type) {
    // A daemon that is busy re-establishing itself can keep a browse waiting; the caller tries again.
    const std::string command = "env DBUS_SYSTEM_BUS_ADDRESS='" + initialSystemBus +
                                "' timeout 5 avahi-browse --resolve --parsable --terminate --no-db-lookup '" + type +
                                "' 2>/dev/null";
    std::vector<BrowsedService> services;
    // On a popen failure the result is empty, as if nothing were published.
    FILE* output = ::popen(command.c_str(), "r");
    if (!output) return services;
    std::string line;
    char buffer[4096];
    // fgets gives at most 4095 bytes at a time, so a long line is built up over several reads. A
    // last line with no newline is dropped.
    while (std::fgets(buffer, sizeof buffer, output)) {
        line += buffer;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        const auto fields = splitFields(line);
        // Only resolved entries ("=" with at least ten fields) count: field 3 is the name, 4 the
        // type, 8 the port and 9 onward the TXT. The TXT fields are joined again because the TXT
        // itself may hold ';'.
        if (fields.size() >= 10 && fields[0] == "=") {
            std::string txt = fields[9];
            for (std::size_t i = 10; i < fields.size(); ++i) txt += ";" + fields[i];
            services.push_back({unescape(fields[3]), fields[4], static_cast<std::uint16_t>(std::stoi(fields[8])), txt});
        }
        line.clear();
    }
    ::pclose(output);
    return services;
}

bool waitForServices(const std::string& type, const std::function<bool(const std::vector<BrowsedService>&)>& wanted,
                     std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Browses at least once, even with a zero wait.
        if (wanted(browseServices(type))) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
    }
}

ChildProcess::ChildProcess(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // On a spawn failure pid_ is -1, so terminate does nothing.
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::terminate() {
    // Can be called more than once: after the first call pid_ is -1. The waitpid blocks until the
    // child has exited.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace vorne::testing
