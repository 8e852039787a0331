#include "support/FolderChanges.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vorne {

namespace {

constexpr std::uint32_t kNoticed = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

FolderChanges::FolderChanges(std::filesystem::path folder) : folder_(std::move(folder)) {}

FolderChanges::~FolderChanges() {
    if (notices_ >= 0) ::close(notices_);
}

bool FolderChanges::changePending() const {
    if (!watching_.load(std::memory_order_acquire)) return true;
    int waiting = 0;
    if (::ioctl(notices_, FIONREAD, &waiting) != 0 || waiting > 0) return true;
    // The watch follows the folder it was put on; a folder that another took the place of since (an
    // ancestor renamed, say) is another folder.
    struct stat status {};
    if (::stat(folder_.c_str(), &status) != 0) return true;
    return status.st_dev != watchedDevice_.load(std::memory_order_relaxed) ||
           status.st_ino != watchedInode_.load(std::memory_order_relaxed);
}

void FolderChanges::takeNotices() {
    watching_.store(false, std::memory_order_release);
    // Made on first use: each one counts against a small limit per user.
    if (notices_ < 0) notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices_ < 0) return;
    // Putting the watch in place again costs little and covers every way the old one may have
    // gone: the folder removed or renamed, the notice queue overflowed.
    struct stat before {};
    const bool found = ::stat(folder_.c_str(), &before) == 0;
    const int watch = found ? ::inotify_add_watch(notices_, folder_.c_str(), kNoticed) : -1;
    if (watch_ >= 0 && watch_ != watch) ::inotify_rm_watch(notices_, watch_);
    watch_ = watch;
    // Last, so that the notice of a watch just removed goes too; what happened before this point
    // the caller sees when it looks.
    std::array<char, 4096> drained;
    while (::read(notices_, drained.data(), drained.size()) > 0) {
    }
    struct stat after {};
    if (watch < 0 || ::stat(folder_.c_str(), &after) != 0) return;
    // Swapped while the watch was put on: which of the two it follows cannot be told.
    if (before.st_dev != after.st_dev || before.st_ino != after.st_ino) return;
    watchedDevice_.store(after.st_dev, std::memory_order_relaxed);
    watchedInode_.store(after.st_ino, std::memory_order_relaxed);
    watching_.store(true, std::memory_order_release);
}

} // namespace vorne
