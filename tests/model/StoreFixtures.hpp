#pragma once

#include "ModelFixtures.hpp"
#include "common/Await.hpp"
#include "common/ScratchFolder.hpp"
#include "model/OfflineShowStore.hpp"

#include <asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vorne::testing {

namespace fs = std::filesystem;

inline void writeText(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry of a folder by name, hidden ones included.
inline std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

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

    ~StoreFixture() { pool.join(); }

    fs::path bundleFile(std::int64_t id) const { return root / "show-bundles" / ("show-" + std::to_string(id) + ".json"); }
    fs::path stateFile(std::int64_t id) const { return root / "live-state" / ("show-" + std::to_string(id) + ".json"); }
    fs::path journalFile(std::int64_t id) const {
        return root / "journals" / ("show-" + std::to_string(id) + ".ndjson");
    }
};

} // namespace vorne::testing
