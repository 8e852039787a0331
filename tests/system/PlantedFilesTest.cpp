// The program itself over a store into which a hostile or unlucky neighbour has put things: FIFOs,
// links to devices, a huge sparse file, a damaged live state. Each is answered in time, memory
// stays put, SIGTERM still ends the program, and a clean stop leaves no spare behind.
#include "ProgramProcess.hpp"
#include "SystemFixture.hpp"

#include "common/Files.hpp"
#include "common/ProcessGauges.hpp"
#include "fakes/DBus/PrivateBus.hpp"
#include "fakes/LanPeer/LanPeer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>

namespace vorne::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each request must be answered within 3 s, and SIGTERM must end the program within 5 s; resident
// growth during a case must stay under 64 MiB (64 << 20 bytes).
constexpr auto answerBound = 3s;
constexpr auto quitBound = 5s;
constexpr std::size_t memoryBound = std::size_t{64} << 20;

// The link host (the program with its LAN link started at launch) over this process's home and
// buses, with its standard output in a pipe.
class ProgramRun {
public:
    // Copies the home, XDG and bus variables set in this process, so the child uses the fixture's
    // store and buses; the offscreen platform lets it run without a display.
    ProgramRun() {
        std::vector<std::string> extra{"QT_QPA_PLATFORM=offscreen"};
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
            if (const char* value = std::getenv(name)) extra.push_back(std::string(name) + "=" + value);
        }
        int output[2];
        // O_CLOEXEC keeps these ends out of other children; the write end is closed right after
        // the spawn, so only the child holds a writer.
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawnProgram({VORNE_LINK_HOST}, programEnvironment(extra), -1, output[1]);
        ::close(output[1]);
        output_ = output[0];
        // The constructor blocks for up to 30 s for the first line, so a ProgramRun is ready only
        // once the program has reported the end of its start.
        said_ = firstLine(output_, 30s);
    }
    // Kills and reaps a program that terminate has not already stopped; terminate sets pid_ to -1.
    ~ProgramRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    // Not copyable: two copies would kill the same pid and close the same descriptor.
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // What the program said once its start was over: "pairing-code <code>" or "link-failed <why>".
    const std::string& said() const { return said_; }
    std::string pairingCode() const {
        // Empty when the first line is not a pairing code, which the tests treat as a failed
        // start.
        return said_.rfind("pairing-code ", 0) == 0 ? said_.substr(std::string("pairing-code ").size()) : "";
    }

    std::size_t residentBytes() const {
        std::ifstream status{"/proc/" + std::to_string(pid_) + "/status"};
        for (std::string line; std::getline(status, line);) {
            // VmRSS is given in kB; stoul skips the leading spaces and stops at " kB". Example:
            // "VmRSS:   20480 kB" gives 20971520 bytes; 0 when the file or line is missing.
            if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
        }
        return 0;
    }

    // SIGTERM, then how long the program took to exit (killed, and none, when it took longer than
    // `within`).
    std::optional<Exit> terminate(std::chrono::milliseconds within = 30s) {
        // Timed from just before the signal, so the duration covers only the program's shutdown.
        const auto signalled = Clock::now();
        ::kill(pid_, SIGTERM);
        auto exit = awaitExit(pid_, signalled, within);
        // Cleared whatever awaitExit returned, so the destructor does not signal or wait on this
        // pid again.
        pid_ = -1;
        return exit;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string said_;
};

// One request to the local API, given `answerBound` to answer; status 0 when it did not.
struct Answer {
    fakes::HttpReply reply;
    std::chrono::milliseconds after;
};
Answer ask(const std::string& target) {
    const auto sent = Clock::now();
    // A raw request with a literal Host header; exchangeRaw gets the same 3 s bound.
    const auto received =
        fakes::exchangeRaw(kBravikCloudAgentPort, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(answerBound));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    // A reply that does not parse becomes a default HttpReply, which callers read as status 0, no
    // answer.
    return {fakes::parseHttpReply(received.bytes).value_or(fakes::HttpReply{}), after};
}

// A state from the TOLV master "tolv-stage" with its own revision and command.
std::string stateFromMaster(std::int64_t revision) {
    // Each revision gets its own command id, so successive states are distinct commands.
    auto envelope = parseJson(playingEnvelope("tolv-stage", "command-" + std::to_string(revision)));
    envelope["revision"] = revision;
    return envelope.dump();
}

// The master's ack of its state, or null when none came in time.
nlohmann::json ackOf(LanPeer& master, std::int64_t revision) {
    if (!master.sendLine(stateFromMaster(revision))) return nullptr;
    const auto until = Clock::now() + answerBound;
    // Lines other than a show.ack are skipped until the deadline; a read that returns nothing ends
    // the wait early.
    while (Clock::now() < until) {
        const auto line = master.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!line) break;
        auto message = nlohmann::json::parse(*line, nullptr, false);
        if (message.is_object() && message.value("type", "") == "show.ack") return message;
    }
    return nullptr;
}

class PlantedFilesTest : public SystemFixture {
protected:
    fs::path folder(const char* name) const { return dataHome / "fi.velmor.vorne" / name; }

    // The hidden spares beside the live states.
    std::vector<fs::path> spares() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder("live-state"))) {
            // A spare is recognised only by the leading ".show-" in its name.
            if (entry.path().filename().string().rfind(".show-", 0) == 0) found.push_back(entry.path());
        }
        return found;
    }

    // An ASSERT in a void helper returns only from the helper, so a case goes on after a failed
    // mkfifo.
    void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }
};

// Each case puts something in place, then asks; it says what went wrong, or nothing.
struct PlantedCase {
    std::string name;
    std::function<std::optional<std::string>(ProgramRun&)> run;
    // Takes away what the case put in place, for a fresh program after a case that failed.
    std::function<void()> clear;
};

// Failures come back as text, not as gtest assertions, so a failing case can be reported and
// cleared before the next one.
std::optional<std::string> expectAnswered(const std::string& target, int status) {
    const auto answer = ask(target);
    std::printf("    %s: %d in %lld ms\n", target.c_str(), answer.reply.status,
                static_cast<long long>(answer.after.count()));
    // Checked in this order: no answer, wrong status, then too slow.
    if (answer.reply.status == 0) return target + " got no answer within 3 s";
    if (answer.reply.status != status) {
        return target + " answered " + std::to_string(answer.reply.status) + ": " + answer.reply.body;
    }
    if (answer.after >= answerBound) return target + " took " + std::to_string(answer.after.count()) + " ms";
    return std::nullopt;
}

// The Finnish detail of a 500 answer.
std::optional<std::string> expectRefusedInFinnish(const std::string& target, const std::string& words) {
    if (auto failure = expectAnswered(target, 500)) return failure;
    // A second request for the body; the first one only checked status and time.
    const auto detail = ask(target).reply.json().value("detail", "");
    if (detail.find(words) == std::string::npos) return target + " told \"" + detail + "\"";
    return std::nullopt;
}

TEST_F(PlantedFilesTest, EachPlantedFileIsAnsweredInTimeWithinBoundedMemoryAndSigtermStillEndsTheProgram) {
    seedStore();
    const auto packages = folder("show-bundles");
    const auto states = folder("live-state");
    // Requests that must still be served after each planted entry; othersServed checks them in
    // order and stops at the first failure.
    const auto others = std::vector<std::pair<std::string, int>>{
        {"/v1/show-state/5", 200}, {"/v1/show-packages/8", 200}, {"/v1/show-packages", 200}};
    const auto othersServed = [&]() -> std::optional<std::string> {
        for (const auto& [target, status] : others) {
            if (auto failure = expectAnswered(target, status)) return failure;
        }
        return std::nullopt;
    };

    // Shared by the spare case and its clear step, which resets it.
    std::unique_ptr<LanPeer> master;
    // Keeps rising across calls, so each state the master sends is newer than the last.
    std::int64_t nextRevision = 1;
    const std::vector<PlantedCase> cases = {
        {"a FIFO in place of a live state",
         [&](ProgramRun&) -> std::optional<std::string> {
             makeFifo(states / "show-77.json");
             if (auto failure = expectRefusedInFinnish("/v1/show-state/77", "ei ole tavallinen tiedosto"))
                 return failure;
             return othersServed();
         },
         [&] { fs::remove(states / "show-77.json"); }},
        {"a FIFO among the packages",
         [&](ProgramRun&) -> std::optional<std::string> {
             makeFifo(packages / "zz.json");
             if (auto failure = expectAnswered("/v1/show-packages", 200)) return failure;
             // The listing must still hold exactly 2 packages, so the FIFO is left out of it.
             if (const auto listed = ask("/v1/show-packages").reply.json()["packages"].size(); listed != 2) {
                 return "the listing held " + std::to_string(listed) + " packages";
             }
             return othersServed();
         },
         [&] { fs::remove(packages / "zz.json"); }},
        {"a package linked to /dev/zero",
         [&](ProgramRun&) -> std::optional<std::string> {
             // The target never ends when read, so only an answer within the 3 s bound passes.
             fs::create_symlink("/dev/zero", packages / "show-66.json");
             if (auto failure = expectRefusedInFinnish("/v1/show-packages/66", "ei ole tavallinen tiedosto")) {
                 return failure;
             }
             return othersServed();
         },
         [&] { fs::remove(packages / "show-66.json"); }},
        {"a live state linked to /dev/zero",
         [&](ProgramRun&) -> std::optional<std::string> {
             fs::create_symlink("/dev/zero", states / "show-66.json");
             if (auto failure = expectRefusedInFinnish("/v1/show-state/66", "ei ole tavallinen tiedosto"))
                 return failure;
             return othersServed();
         },
         [&] { fs::remove(states / "show-66.json"); }},
        {"a sparse package of 1 GiB, asked for twice",
         [&](ProgramRun&) -> std::optional<std::string> {
             { std::ofstream{packages / "big.json"}; }
             // A size of 1 << 30 bytes set without writing any data.
             fs::resize_file(packages / "big.json", std::uintmax_t{1} << 30);
             // Set aside unread, and the other packages listed.
             for (int time = 0; time < 2; ++time) {
                 // Two rounds, each requiring a prompt 200 and exactly 2 packages listed.
                 if (auto failure = expectAnswered("/v1/show-packages", 200)) return failure;
                 if (const auto listed = ask("/v1/show-packages").reply.json()["packages"].size(); listed != 2) {
                     return "the listing held " + std::to_string(listed) + " packages";
                 }
             }
             // Set aside means renamed: big.json gone and big.json.broken present.
             if (fs::exists(packages / "big.json") || !fs::exists(packages / "big.json.broken")) {
                 return std::string("the package over the bound was not set aside");
             }
             // Removed here so later cases and the final check do not meet it.
             fs::remove(packages / "big.json.broken");
             return othersServed();
         },
         [&] {
             fs::remove(packages / "big.json");
             fs::remove(packages / "big.json.broken");
         }},
        {"a FIFO in place of the live state's spare",
         [&](ProgramRun& program) -> std::optional<std::string> {
             master = std::make_unique<LanPeer>(gignetPort);
             // Uses the code of the run under test, which may have been restarted after an earlier
             // failed case.
             if (!master->join(program.pairingCode(), "tolv")) return std::string("the master could not pair");
             // Two accepted states must leave exactly one spare, which the next steps replace.
             for (int time = 0; time < 2; ++time) {
                 const auto ack = ackOf(*master, nextRevision++);
                 if (ack.is_null() || ack["accepted"] != true)
                     return "no ack to a state before the FIFO: " + ack.dump();
             }
             const auto spare = spares();
             if (spare.size() != 1) return "the live state has " + std::to_string(spare.size()) + " spares";
             // The spare is removed and a FIFO made under the same name, so the third state meets
             // a FIFO where the spare was.
             fs::remove(spare.front());
             makeFifo(spare.front());
             const auto sent = Clock::now();
             const auto ack = ackOf(*master, nextRevision++);
             std::printf("    third state's ack: %s in %lld ms\n", ack.dump().c_str(),
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
             if (ack.is_null()) return std::string("the third state got no ack within 3 s");
             if (ack["accepted"] != true) return "the third state was refused: " + ack.dump();
             return othersServed();
         },
         [&] {
             master.reset();
             for (const auto& spare : spares()) fs::remove(spare);
         }},
    };

    // Held through a pointer so a failed case can replace it with a fresh run.
    auto program = std::make_unique<ProgramRun>();
    ASSERT_FALSE(program->pairingCode().empty()) << program->said();
    // What the program holds once it has served each kind of request once.
    ASSERT_EQ(othersServed(), std::nullopt);
    // The baseline is taken after each kind of request was served once, so first-use allocations
    // do not count as growth.
    auto baseline = program->residentBytes();
    std::size_t largestGrowth = 0;
    for (const auto& planted : cases) {
        std::printf("%s\n", planted.name.c_str());
        std::optional<std::string> failure;
        std::size_t peak = 0;
        {
            // Samples resident memory while the case runs; finish gives the peak used below.
            PeakSampler resident{[&] { return program->residentBytes(); }};
            failure = planted.run(*program);
            peak = resident.finish();
        }
        // A peak below the baseline counts as no growth instead of wrapping the unsigned
        // subtraction.
        const auto growth = peak > baseline ? peak - baseline : 0;
        largestGrowth = std::max(largestGrowth, growth);
        std::printf("    resident memory +%.1f MiB\n", mebibytes(growth));
        EXPECT_EQ(failure, std::nullopt) << planted.name;
        if (!failure) continue;
        // A program that hangs is no use for the next case: it is stopped (which shows whether SIGTERM
        // still ends it), the planted file taken away and the program started afresh.
        const auto exit = program->terminate(quitBound + 2s);
        // The 7 s wait is the 5 s bound plus 2 s, so a stop that is slow but ends can still be
        // timed and reported.
        std::printf("    after the failure, SIGTERM ended the program in %s\n",
                    exit ? (std::to_string(exit->after.count()) + " ms").c_str() : "no time (killed after 7 s)");
        EXPECT_TRUE(exit && exit->after < quitBound) << planted.name << ": SIGTERM did not end the program in 5 s";
        // Cleared only after the stop, so the fresh program never sees the planted entry.
        planted.clear();
        program = std::make_unique<ProgramRun>();
        ASSERT_FALSE(program->pairingCode().empty()) << program->said();
        baseline = program->residentBytes();
    }
    EXPECT_LT(largestGrowth, memoryBound) << "resident memory grew by " << mebibytes(largestGrowth) << " MiB";

    // Every planted entry that the program coped with is still there as it quits.
    master.reset();
    const auto exit = program->terminate();
    ASSERT_TRUE(exit) << "the program still ran 30 s after SIGTERM";
    std::printf("SIGTERM ended the program in %lld ms\n", static_cast<long long>(exit->after.count()));
    EXPECT_LT(exit->after, quitBound);
    // Exit code 0 from a normal exit, not death by a signal.
    EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << "wait status " << exit->status;
}

TEST_F(PlantedFilesTest, ACleanStopLeavesNoSpareBehind) {
    seedStore();
    ProgramRun program;
    const auto code = program.pairingCode();
    ASSERT_FALSE(code.empty()) << program.said();
    {
        LanPeer master(gignetPort);
        ASSERT_TRUE(master.join(code, "tolv"));
        // Three accepted states, after which one spare must exist while the program runs.
        for (std::int64_t revision = 1; revision <= 3; ++revision) {
            const auto ack = ackOf(master, revision);
            ASSERT_EQ(ack.value("accepted", false), true) << ack;
        }
    }
    ASSERT_EQ(spares().size(), 1u) << "a running live state keeps one spare";
    const auto exit = program.terminate();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << "wait status " << exit->status;
    std::vector<std::string> left;
    for (const auto& spare : spares()) left.push_back(spare.filename().string());
    // A clean stop must remove every spare but keep the live state itself.
    EXPECT_TRUE(left.empty()) << "after SIGTERM the store left " << ::testing::PrintToString(left);
    EXPECT_TRUE(fs::exists(folder("live-state") / "show-5.json"));
}

TEST_F(PlantedFilesTest, ADamagedLiveStateIsSetAsideAndTheStartGoesOn) {
    seedStore();
    const auto state = folder("live-state") / "show-5.json";
    const auto whole = testing::readText(state);
    // Cuts the live state to its first half, leaving it truncated.
    testing::writeText(state, whole.substr(0, whole.size() / 2));
    ProgramRun program;
    // The offline view opened and the LAN link started.
    EXPECT_FALSE(program.pairingCode().empty()) << program.said();
    // Set aside by renaming: the .broken file holds the truncated bytes unchanged.
    EXPECT_EQ(testing::readText(folder("live-state") / "show-5.json.broken"), whole.substr(0, whole.size() / 2));
    const auto live = ask("/v1/show-state/5");
    EXPECT_EQ(live.reply.status, 200) << live.reply.body;
    // With the damaged file set aside, the served state starts over at revision 0.
    EXPECT_EQ(live.reply.json()["state"]["revision"], 0) << live.reply.body;
    const auto exit = program.terminate();
    EXPECT_TRUE(exit && exit->after < quitBound);
}

} // namespace
} // namespace vorne::testing
