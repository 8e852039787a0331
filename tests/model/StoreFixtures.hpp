/*
 * Shared helpers for the store tests: linesOf splits text into lines, bundleFor makes the sample
 * bundle into one for a given show and date, and StoreFixture gives each test a two-thread pool, a
 * scratch folder and a store rooted in a folder that does not exist yet, with the paths where each
 * show's files lie.
 */
#pragma once

#include "ModelFixtures.hpp"
#include "common/Await.hpp"
#include "common/Files.hpp"
#include "common/ScratchFolder.hpp"
#include "model/OfflineShowStore.hpp"

#include <asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vorne::testing {

namespace fs = std::filesystem;

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline OfflineShowBundle bundleFor(std::int64_t showID, std::string gigDate) {
    auto bundle = sampleBundle();
    bundle.bundleID = Uuid::random();
    bundle.show.id = showID;
    bundle.show.gigDate = std::move(gigDate);
    return bundle;
}

// A worker pool and a store over a root that does not exist yet.
struct StoreFixture {
    asio::thread_pool pool{2};
    ScratchFolder scratch;
    fs::path root = scratch / "root";
    std::shared_ptr<OfflineShowStore> store = std::make_shared<OfflineShowStore>(pool.get_executor(), root);

    // The body runs before any member is destroyed, so pool work ends while the store and the
    // scratch folder still exist.
    ~StoreFixture() { pool.join(); }

    fs::path bundleFile(std::int64_t id) const {
        return root / "show-bundles" / ("show-" + std::to_string(id) + ".json");
    }
    fs::path stateFile(std::int64_t id) const { return root / "live-state" / ("show-" + std::to_string(id) + ".json"); }
    fs::path journalFile(std::int64_t id) const {
        return root / "journals" / ("show-" + std::to_string(id) + ".ndjson");
    }
};

} // namespace vorne::testing
