#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace vorne {

// Whether anything in one folder may have changed, from the kernel's change notices (inotify): an
// entry made, removed, renamed, written or given new attributes, or the folder itself replaced.
// Asking costs two system calls, however many files the folder holds. Where no watch can be had
// (no such folder yet, no notices on this file system, the system's limit reached) a change is
// always reported, so a caller that then looks at the files is never wrong.
class FolderChanges {
public:
    explicit FolderChanges(std::filesystem::path folder);
    ~FolderChanges();
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // True while a notice is waiting or no watch is in place. Takes nothing, so any number of
    // threads may ask at once, also while takeNotices() runs.
    bool changePending() const;

    // Drops the waiting notices and puts the watch in place again; from here changePending()
    // reports only what happens afterwards. Callers run it one at a time, before they look at the
    // files, so that a change while they look is reported once more.
    void takeNotices();

private:
    std::filesystem::path folder_;
    // Written by takeNotices() only, before it sets watching_.
    int notices_ = -1;
    int watch_ = -1;
    // The folder the watch is on; changePending() reads them while takeNotices() may write them.
    std::atomic<bool> watching_{false};
    std::atomic<std::uint64_t> watchedDevice_{0};
    std::atomic<std::uint64_t> watchedInode_{0};
};

} // namespace vorne
