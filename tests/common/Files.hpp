/*
 * File helpers for tests: text written and read whole in binary mode, throwing std::runtime_error
 * that names the file when the stream fails, and a folder's entry names as a sorted set.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace vorne::testing {

inline void writeText(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The stream state is tested after the write, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // Unlike a bare stream read, a missing or unopenable file throws here instead of reading as
    // empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry of a folder by name, hidden ones included.
inline std::set<std::string> entriesOf(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    // The names come from directory_iterator, which itself skips "." and "..".
    return names;
}

} // namespace vorne::testing
