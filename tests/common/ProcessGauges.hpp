#pragma once

#include <sys/resource.h>

// Both sanitizers replace glibc's allocator with one of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORNE_SANITIZER_ALLOCATOR 1
#endif

#if defined(VORNE_SANITIZER_ALLOCATOR)
// g++ ships the sanitizer runtime without its interface headers; this one call is all we need.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace vorne::testing {

// What the kernel says about this process, for tests that show a bound on memory or descriptors.

// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes; 0 when it cannot be read.
inline std::size_t statusBytes(const std::string& field) {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

inline std::size_t residentBytes() { return statusBytes("VmRSS"); }

// The sanitized builds (AddressSanitizer with UBSan, or ThreadSanitizer).
#if defined(VORNE_SANITIZER_ALLOCATOR)
inline constexpr bool builtWithSanitizers = true;
#else
inline constexpr bool builtWithSanitizers = false;
#endif

// The bytes the process has allocated and not freed, so a test can see what a change of state holds
// on to; the sanitizer's allocator replaces glibc's and keeps its own count.
inline std::size_t heapInUse() {
#if defined(VORNE_SANITIZER_ALLOCATOR)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// AddressSanitizer keeps freed memory back in quarantine, and both sanitizers add shadow memory of
// their own, so there the resident size says how much was ever allocated or touched, not how much is
// alive; bounds on it hold only in a build without them.
inline constexpr bool residentSizeShowsLiveMemory = !builtWithSanitizers;

// The sanitizers find out whether memory is readable through a pipe they open on the spot, so while
// no descriptor is free they report sound objects as broken ones.
inline constexpr bool survivesAFullDescriptorTable = !builtWithSanitizers;

// The highest resident size since the last resetPeakResident().
inline std::size_t peakResidentBytes() { return statusBytes("VmHWM"); }

// How far the resident size rose above `before` (a residentBytes() reading) at its highest. The
// kernel updates the peak from counters it syncs only now and then, so the peak alone can read
// below the reading taken before it.
inline std::size_t peakGrowthSince(std::size_t before) {
    return std::max({peakResidentBytes(), residentBytes(), before}) - before;
}

// True when the kernel took the reset (Linux resets the peak on "5").
inline bool resetPeakResident() {
    std::ofstream refs{"/proc/self/clear_refs"};
    refs << "5";
    refs.flush();
    return refs.good();
}

inline std::size_t openDescriptors() {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator{"/proc/self/fd", error};
         !error && it != std::filesystem::directory_iterator{}; it.increment(error)) {
        ++count;
    }
    return count;
}

// The bytes this process has taken in through read(2) and its kin so far, from files and pipes alike.
inline std::uint64_t bytesRead() {
    std::ifstream io{"/proc/self/io"};
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

inline double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A soft open-file limit set for as long as the object lives.
class SoftOpenFileLimit {
public:
    explicit SoftOpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &changed);
    }
    ~SoftOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftOpenFileLimit(const SoftOpenFileLimit&) = delete;
    SoftOpenFileLimit& operator=(const SoftOpenFileLimit&) = delete;

private:
    rlimit saved_{};
};

// The largest value `gauge` gave while this object lived, sampled every two milliseconds.
class PeakSampler {
public:
    explicit PeakSampler(std::function<std::size_t()> gauge)
        : gauge_(std::move(gauge)), thread_([this] {
              while (!stop_) {
                  peak_ = std::max<std::size_t>(peak_, gauge_());
                  std::this_thread::sleep_for(std::chrono::milliseconds{2});
              }
          }) {}
    ~PeakSampler() { finish(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    std::size_t finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::function<std::size_t()> gauge_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

} // namespace vorne::testing
