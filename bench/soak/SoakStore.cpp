// The soak's store side: the product's ports before it starts, the seeded packages and session,
// and the store read back with the product's own readers after it has exited.
#include "SoakShared.hpp"

#include "app/CredentialsVault.hpp"
#include "app/VORNEAppModel.hpp"
#include "mixer/X32OSC.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/Json.hpp"
#include "support/Uuid.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vorne::soak {

namespace {

// Only the id, title and duration vary; the third field stays empty for every seeded song.
VorneSong song(std::string id, std::string title, std::string duration) {
    return VorneSong{std::move(id), std::move(title), "", std::move(duration)};
}

// Three cues early in the song, which fire in the master's quiet spell after each song start, and
// two further in, which the master's steady changes silence; all lie well inside every song.
VaskSongAssignment cuesFor(const VorneSong& s) {
    // Each song gets its own assignment keyed from its id, so "a1" yields the VASK id "vask-a1"
    // and the name "Aamunkoi (VASK)".
    VaskSongAssignment assignment{s.title, "vask-" + s.id, s.title + " (VASK)", {}, "2026-04-20T12:00:00Z"};
    const std::pair<std::int64_t, const char*> cues[] = {
        {100, "Valot sisään"}, {200, "Strobo"}, {300, "Savu"}, {60000, "Kerto"}, {120000, "Loppu"}};
    // Binding ids are built from the song id and the offset, so song "a1" gets "b-a1-100" and cue
    // id "vask-cue-a1-100"; they stay unique across songs and offsets.
    for (const auto& [at, name] : cues) {
        const auto id = s.id + "-" + std::to_string(at);
        assignment.cueBindings.push_back({"b-" + id, at, "vask-cue-" + id, name, "src-" + id, name});
    }
    return assignment;
}

// Shared shape of every seeded package: a fresh random bundle id, the same workspace and band, and
// the given show fields.
OfflineShowBundle bundle(std::int64_t showID, std::string title, std::string gigDate, std::string city) {
    OfflineShowBundle b;
    b.bundleID = Uuid::random();
    b.workspace = {7, "Revontuli", "Tampere"};
    b.show.id = showID;
    b.show.title = std::move(title);
    b.show.gigDate = std::move(gigDate);
    b.show.city = std::move(city);
    b.show.bandName = "Revontuli";
    // Adding the show id to the base seconds gives each package a distinct sync time, for example
    // base plus 5 for the running show and plus 8 for the other one.
    b.synchronizedAt = Time{std::chrono::seconds{1777000000 + showID}};
    return b;
}

} // namespace

// Two setlists, "A" with six songs and "B" with two, and a VASK plan that gives all eight songs
// the five cues from cuesFor.
OfflineShowBundle runningShow() {
    auto b = bundle(runningShowID, "Kevätkiertue: Oulu", "2026-05-01", "Oulu");
    VorneSetlist main{"A", "Pääsetti", "", "", {}};
    main.songs = {song("a1", "Aamunkoi", "3:10"),    song("a2", "Pohjoistuuli", "4:05"),
                  song("a3", "Jäänmurtaja", "3:45"), song("a4", "Revontulet", "5:20"),
                  song("a5", "Kaamos", "4:30"),      song("a6", "Keskiyön aurinko", "3:55")};
    VorneSetlist encore{"B", "Encore", "", "", {}};
    encore.songs = {song("b1", "Kotiinpaluu", "4:15"), song("b2", "Viimeinen valssi", "3:30")};
    b.setlists = {main, encore};
    VaskPlan plan;
    plan.updatedAt = "2026-04-20T12:00:00Z";
    for (const auto& setlist : b.setlists) {
        // The plan is keyed by setlist id and then song id, so the same song id in two setlists
        // would still get separate entries.
        for (const auto& s : setlist.songs) plan.assignments[setlist.id][s.id] = cuesFor(s);
    }
    b.vaskPlan = plan;
    return b;
}

// This package has no VASK plan; checkStore compares its plan with a freshly built one that is
// empty as well.
OfflineShowBundle otherShow() {
    auto b = bundle(otherShowID, "Kesäkiertue: Pori", "2026-06-12", "Pori");
    VorneSetlist festival{"F", "Festarisetti", "", "", {}};
    festival.songs = {song("f1", "Festari", "2:50"), song("f2", "Helle", "3:20")};
    b.setlists = {festival};
    return b;
}

// The order flattens setlists in stored order, so the running show gives A/a1 through A/a6 and
// then B/b1 and B/b2, eight slots in all.
std::vector<Slot> runningOrder(const OfflineShowBundle& b) {
    std::vector<Slot> order;
    for (const auto& setlist : b.setlists) {
        for (const auto& s : setlist.songs) order.push_back({setlist.id, s.id});
    }
    return order;
}

// Returns 0 only when each port can be bound now. The acceptor and socket close when they leave
// scope, so the ports are free again for the product.
int checkPorts() {
    asio::io_context io;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    const std::pair<asio::ip::address_v4, std::uint16_t> tcp[] = {
        {loopback, kBravikCloudAgentPort},
        {asio::ip::address_v4::any(), gignetPort},
        {loopback, static_cast<std::uint16_t>(mixingStationRESTPort)}};
    // Every TCP port is bound with the address the product listens on: loopback for two of them
    // and the wildcard address for gignetPort.
    for (const auto& [address, port] : tcp) {
        asio::ip::tcp::acceptor acceptor(io);
        std::error_code error;
        acceptor.open(asio::ip::tcp::v4(), error);
        // Reuse-address lets a port left in TIME_WAIT by an earlier run count as free. A port
        // another process is listening on still fails the bind.
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
        acceptor.bind({address, port}, error);
        if (error) {
            std::fprintf(stderr, "FAIL: TCP port %u is taken (%s); the soak needs the product's fixed ports\n",
                         unsigned(port), error.message().c_str());
            return 1;
        }
    }
    asio::ip::udp::socket socket(io);
    std::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    socket.bind({loopback, kX32OSCPort}, error);
    if (error) {
        std::fprintf(stderr, "FAIL: UDP port %u is taken (%s); the soak needs the product's fixed ports\n",
                     unsigned(kX32OSCPort), error.message().c_str());
        return 1;
    }
    return 0;
}

// Both packages and the session go to the store's default root, which is printed so the run can
// find it later.
int seed() {
    asio::thread_pool pool(1);
    OfflineShowStore store(pool.get_executor());
    auto files = store.blocking();
    files.saveBundle(otherShow());
    files.saveBundle(runningShow());
    // The product opens its offline view with any stored session; the cloud is never asked.
    CredentialsVault vault;
    vault.save({"soak-session-token", "2030-01-01T00:00:00Z"});
    // Waits for the pool's single thread before reporting, so no store work is still running when
    // "seeded" is printed.
    pool.join();
    std::printf("seeded %s\n", store.rootURL().c_str());
    return 0;
}

// Writes `count` packages with ids from 1000 upward. Unlike seed, it does not write the two shows
// that checkStore expects.
int seedTour(int count) {
    asio::thread_pool pool(1);
    OfflineShowStore store(pool.get_executor());
    auto files = store.blocking();
    // A touring show of usual weight: three setlists of twenty songs, four cues a song.
    for (int n = 0; n < count; ++n) {
        const std::int64_t id = 1000 + n;
        // Left-pads single digits, so 7 becomes "07" and 12 stays "12".
        const auto twoDigits = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
        // The gig date advances one day per package over a 28-day month and a 12-month year. For
        // example n = 29 gives year 2020, month 1 + 29/28 % 12 = 02 and day 1 + 29 % 28 = 02, and
        // n = 336 rolls over to year 2021, month 01, day 01.
        auto b = bundle(id, "Kiertue " + std::to_string(n),
                        std::to_string(2020 + n / 336) + "-" + twoDigits(1 + n / 28 % 12) + "-" + twoDigits(1 + n % 28),
                        "Oulu");
        VaskPlan plan;
        plan.updatedAt = "2026-04-20T12:00:00Z";
        for (int s = 0; s < 3; ++s) {
            VorneSetlist setlist{"set-" + std::to_string(s),
                                 "Setti " + std::to_string(s + 1),
                                 "2026-04-20T12:00:00Z",
                                 "tolv-project-" + std::to_string(id),
                                 {}};
            for (int t = 0; t < 20; ++t) {
                auto track =
                    song("song-" + std::to_string(s) + "-" + std::to_string(t), "Kappale " + std::to_string(t), "3:45");
                track.subtitle = "Sovitus " + std::to_string(t);
                auto cues = cuesFor(track);
                // cuesFor makes five bindings; resizing to four drops the last one, the cue at
                // 120000.
                cues.cueBindings.resize(4);
                plan.assignments[setlist.id][track.id] = cues;
                setlist.songs.push_back(std::move(track));
            }
            b.setlists.push_back(std::move(setlist));
        }
        b.vaskPlan = plan;
        files.saveBundle(b);
    }
    CredentialsVault vault;
    vault.save({"soak-session-token", "2030-01-01T00:00:00Z"});
    pool.join();
    std::printf("seeded %d packages in %s\n", count, store.rootURL().c_str());
    return 0;
}

namespace {

// "show-<id>.json" or "show-<id>.ndjson": the id.
std::optional<std::int64_t> showIDOf(const std::filesystem::path& file) {
    // The stem drops only the last extension, so "show-5.ndjson" gives "show-5" and the id text
    // "5".
    const auto stem = file.stem().string();
    // rfind from position 0 is a prefix test: it only matches when the name starts with "show-".
    if (stem.rfind("show-", 0) != 0) return std::nullopt;
    try {
        // std::stoll throws on text with no leading number, such as "show-x", which becomes
        // nullopt. Trailing characters after the digits are ignored.
        return std::stoll(stem.substr(5));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing folder gives an empty list rather than an error, and the sort makes the reading order,
// and so the order of failures, the same from run to run.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Hidden entries are the temporaries of atomic writes; the store skips them as well.
        if (entry.path().filename().string().starts_with('.')) continue;
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// Reads every file the product wrote with the product's own readers, and holds the running show's
// state and journal against the changes the master saw accepted (one "<revision> <server revision>"
// line each, in the order sent).
int checkStore(const std::vector<std::string>& args) {
    // With no --accepted file the stream fails at once, the list stays empty, and the store is
    // then expected to hold revision 0 and no journal lines for the running show.
    const std::filesystem::path root = option(args, "--root", "");
    const std::string acceptedFile = option(args, "--accepted", "");
    std::vector<std::pair<std::int64_t, std::int64_t>> accepted;
    {
        std::ifstream in(acceptedFile);
        std::int64_t revision = 0, serverRevision = 0;
        while (in >> revision >> serverRevision) accepted.emplace_back(revision, serverRevision);
    }
    std::vector<std::string> failures;
    asio::thread_pool pool(1);
    OfflineShowStore store(pool.get_executor(), root);
    auto files = store.blocking();

    const auto bundles = files.loadBundles();
    std::printf("store_packages: %zu\n", bundles.size());
    if (bundles.size() != 2)
        failures.push_back("the store holds " + std::to_string(bundles.size()) + " packages, not the 2 seeded");
    // Only setlists and the VASK plan are compared. The fresh bundle gets a new random bundleID,
    // so comparing whole bundles would never match.
    for (const auto& [id, seeded] : {std::pair{runningShowID, runningShow()}, std::pair{otherShowID, otherShow()}}) {
        const auto stored = files.loadBundle(id);
        if (stored.setlists != seeded.setlists || stored.vaskPlan != seeded.vaskPlan) {
            failures.push_back("the package of show " + std::to_string(id) + " no longer holds what was seeded");
        }
    }

    std::size_t liveStates = 0;
    for (const auto& file : filesIn(root / "live-state")) {
        const auto id = showIDOf(file);
        if (!id) {
            failures.push_back("a live-state file with no show id: " + file.string());
            continue;
        }
        const auto state = files.loadLiveState(*id);
        ++liveStates;
        if (*id != runningShowID) continue;
        // The stored state must sit at the last accepted change: its server revision is the
        // state's revision, and the revision sent is its source. For example, a last line "12 40"
        // expects revision 40 with source 12.
        const std::int64_t expected = accepted.empty() ? 0 : accepted.back().second;
        const std::int64_t expectedSource = accepted.empty() ? 0 : accepted.back().first;
        if (state.revision != expected || state.sourceRevision.value_or(0) != expectedSource) {
            failures.push_back("the stored live state is at revision " + std::to_string(state.revision) + " (source " +
                               std::to_string(state.sourceRevision.value_or(0)) + "), the last accepted change at " +
                               std::to_string(expected) + " (source " + std::to_string(expectedSource) + ")");
        }
    }
    std::printf("store_live_states: %zu\n", liveStates);

    std::size_t journalLines = 0;
    for (const auto& file : filesIn(root / "journals")) {
        const auto id = showIDOf(file);
        std::ifstream in(file);
        std::string line;
        std::size_t number = 0;
        std::size_t matched = 0;
        while (std::getline(in, line)) {
            ++number;
            ++journalLines;
            ShowJournalEntry entry;
            try {
                // Every line of every journal must decode, whatever show it belongs to. Only the
                // running show's lines are matched against the accepted list.
                entry = decodeJson<ShowJournalEntry>(line);
            } catch (const std::exception& error) {
                failures.push_back(file.filename().string() + " line " + std::to_string(number) +
                                   " is no journal entry: " + error.what());
                continue;
            }
            // A file with no id gives nullopt, which never equals the running show id, so its
            // lines are decoded and counted but not matched.
            if (id != runningShowID) continue;
            // Lines must match the accepted revisions one for one and in order. A line that does
            // not match is reported without advancing, so later lines are still compared with the
            // same expected revision.
            if (matched < accepted.size() && entry.revision == accepted[matched].first) {
                ++matched;
            } else if (failures.size() < 20) {
                failures.push_back(file.filename().string() + " line " + std::to_string(number) + " records revision " +
                                   std::to_string(entry.revision) + " where the next accepted change is " +
                                   (matched < accepted.size() ? std::to_string(accepted[matched].first) : "none"));
            }
        }
        // Both counts must equal the accepted count: matched catches missing or reordered entries,
        // and number catches extra lines even after every accepted change has matched.
        if (id == runningShowID && (matched != accepted.size() || number != accepted.size())) {
            failures.push_back("the journal of show " + std::to_string(runningShowID) + " has " +
                               std::to_string(number) + " lines for " + std::to_string(accepted.size()) +
                               " accepted changes");
        }
    }
    // The loop above only checks journal files that exist, so a missing running-show journal has
    // to be caught separately whenever changes were accepted.
    if (!accepted.empty() &&
        !std::filesystem::exists(root / "journals" / ("show-" + std::to_string(runningShowID) + ".ndjson"))) {
        failures.push_back("the running show has no journal for its " + std::to_string(accepted.size()) +
                           " accepted changes");
    }
    std::printf("store_journal_lines: %zu\n", journalLines);
    pool.join();
    for (const auto& failure : failures) std::printf("FAIL: store: %s\n", failure.c_str());
    // Every failure is printed before the status is returned, and any single failure makes the
    // exit status 1.
    return failures.empty() ? 0 : 1;
}

} // namespace vorne::soak
