#pragma once

#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/AtomicFile.hpp"
#include "support/FolderChanges.hpp"
#include "support/Serialized.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vorne {

class OfflineStoreError : public std::runtime_error {
public:
    enum class Kind {
        missingBundle,
        // What lies in a file's place in the store's folders is a link, a folder, a FIFO or a device.
        notRegularFile,
        // A file larger than any the store writes of its kind; it is not read.
        fileTooLarge,
    };

    static OfflineStoreError missingBundle(std::int64_t showID);
    static OfflineStoreError notRegularFile(const std::filesystem::path& file);
    static OfflineStoreError fileTooLarge(const std::filesystem::path& file, std::uintmax_t limit);

    Kind kind() const noexcept { return kind_; }
    // The show of `missingBundle`; 0 for the others.
    std::int64_t showID() const noexcept { return showID_; }
    // The file of `notRegularFile` and `fileTooLarge`; empty for `missingBundle`.
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    OfflineStoreError(Kind kind, std::int64_t showID, std::filesystem::path file, const std::string& description);

    Kind kind_;
    std::int64_t showID_;
    std::filesystem::path file_;
};

// The one owner of the application's files: a package, a live state and a journal per show, under
// one root:
//
//   <root>/show-bundles/show-<id>.json    the offline package, replaced whole
//   <root>/live-state/show-<id>.json      the live state, replaced whole
//   <root>/journals/show-<id>.ndjson      one compact record per line, only ever appended to, each
//                                         on the disk before its append returns
//   <root>/package-summaries.json         the packages' summaries, each with the identity of the
//                                         file it was made from, so a start lists a tour's worth
//                                         of packages without reading them
//
// The only files the store removes are the hidden temporaries of its own atomic writes (its live
// states' spares when it goes, and those that a killed process left behind), a torn last journal
// line (what a power cut left of a record) and a first live state that is taken back. The only files
// it moves are a live state or a package that cannot be read or decoded, which go aside to
// "show-<id>.json.broken" (one copy, the latest) so that the show goes on from the initial state and
// the other packages stay listed.
//
// Package and live-state files are sorted, pretty-printed JSON with whole-second ISO 8601 times.
// Whatever lies in the folders is outside input: an entry that is a link, a FIFO or anything else
// but a regular file is never read (the listing leaves it out, a read of it alone fails),
// and a file larger than any the store writes of its kind (a package over the cloud's largest
// reply, a live state over 1 MiB) is refused unread. The root and its folders may be links.
//
// Every call works on the folders directly. What is kept is checked against the file's identity
// (inode, size, modification and change times, links) at each use, so a file replaced or changed
// behind the store's back is read again: each package's summary, the last opened packages decoded
// (or why they could not be had) and a bounded number of compact texts. The summaries file is only
// a shortcut: an entry whose file no longer has the identity it names is made again from the file.
//
// Each operation runs from start to end without waiting on anything. The awaitable operations run
// on the store's own strands, so the caller's thread never does file work; a mutex around every
// operation body also serialises them against the blocking forms below, which a caller uses when
// it must chain several operations without giving up its own strand in between (the show engine).
// Packages and live state have a strand and a mutex each, so no live-state read or journal append
// ever waits for a package to be listed, decoded or stored.
// I/O failures are std::filesystem::filesystem_error with the platform's error; decoding failures
// are DecodingError.
class OfflineShowStore {
public:
    // $XDG_DATA_HOME, else ~/.local/share, with "fi.velmor.vorne" appended; the temporary folder
    // with the same name when neither can be had.
    static std::filesystem::path defaultRootURL();

    // Creates nothing on disk and never fails; folders appear on the first operation that needs them.
    // `journalFlushes` make each appended record durable; tests pass their own.
    explicit OfflineShowStore(asio::any_io_executor poolExecutor,
                              std::optional<std::filesystem::path> rootURL = std::nullopt,
                              AppendFlushes journalFlushes = {});

    const std::filesystem::path& rootURL() const noexcept { return rootURL_; }
    // The worker pool the store's strand runs on.
    asio::any_io_executor poolExecutor() const { return strand_.get_inner_executor(); }

    // The packages' summaries for a list, by gig date (text order) and then show id, with the
    // Finnish sentences that tell of packages set aside since they were last told.
    struct PackageList {
        std::vector<OfflineShowPackageManifest> manifests;
        std::vector<std::string> setAsideNotices;
    };

    // Replaces the package of the bundle's own show.
    asio::awaitable<void> saveBundle(OfflineShowBundle bundle);
    // Every stored package decoded, in the order of the list; for tools, never for a start. One file
    // that cannot be read fails all.
    asio::awaitable<std::vector<OfflineShowBundle>> loadBundles();
    // Fails with `missingBundle` when the show has no package.
    asio::awaitable<OfflineShowBundle> loadBundle(std::int64_t showID);
    // The package decoded and kept as the open one; fails as loadBundle() does.
    asio::awaitable<std::shared_ptr<const OfflineShowBundle>> openBundle(std::int64_t showID);
    // Lists without decoding what the summaries file already summarises; a package that cannot be
    // read or decoded is set aside and told of.
    asio::awaitable<PackageList> packageList();
    // The package written afresh in the store's form, not the stored bytes.
    asio::awaitable<std::string> exportBundle(std::int64_t showID);
    // The same package as compact JSON with sorted keys, kept while its file stays the same: for
    // replies that carry a package as it is.
    asio::awaitable<std::shared_ptr<const std::string>> compactBundle(std::int64_t showID);
    // The list's summaries alone; its notices stay to be told by packageList().
    asio::awaitable<std::vector<OfflineShowPackageManifest>> packageManifests();
    // The manifests as one compact JSON array with sorted keys, kept while the folder holds the same
    // package files (by name, inode, size and modification time). Those are looked at again whenever
    // the system reports a change in the folder, so twenty packages cost no twenty looks a call.
    asio::awaitable<std::shared_ptr<const std::string>> packageIndex();

    // What compactBundle() and packageIndex() would answer, but only when it is kept and its files are
    // unchanged; nothing otherwise. They read no file and never wait for the store's other
    // operations, so a caller whose thread must not block (a socket's) can try them first.
    std::shared_ptr<const std::string> keptCompactBundle(std::int64_t showID);
    std::shared_ptr<const std::string> keptPackageIndex();

    // A show's stored live state as read.
    struct LiveStateReading {
        // `LiveShowState::initial` when the show has none stored, or when it was set aside.
        LiveShowState state;
        // Set when the stored file could not be read or decoded and went aside: the Finnish sentence
        // that tells the user so.
        std::optional<std::string> setAsideNotice;
    };

    // `LiveShowState::initial` when the show has none stored.
    asio::awaitable<LiveShowState> loadLiveState(std::int64_t showID);
    asio::awaitable<LiveStateReading> readLiveState(std::int64_t showID);
    asio::awaitable<void> saveLiveState(LiveShowState state, std::int64_t showID);
    // The record is on the disk when the call returns; on failure the journal ends as it did before.
    asio::awaitable<void> append(ShowJournalEntry entry, std::int64_t showID);
    // The journal's last record that can be read; nothing when the show has none.
    asio::awaitable<std::optional<ShowJournalEntry>> lastJournalEntry(std::int64_t showID);

    // The same operations run at once on the calling thread, each under the store's lock.
    class Blocking {
    public:
        void saveBundle(const OfflineShowBundle& bundle);
        std::vector<OfflineShowBundle> loadBundles();
        OfflineShowBundle loadBundle(std::int64_t showID);
        // The kept package itself, for a reader that needs no copy of its own.
        std::shared_ptr<const OfflineShowBundle> sharedBundle(std::int64_t showID);
        std::string exportBundle(std::int64_t showID);
        std::shared_ptr<const std::string> compactBundle(std::int64_t showID);
        std::vector<OfflineShowPackageManifest> packageManifests();
        PackageList packageList();
        std::shared_ptr<const std::string> packageIndex();
        LiveShowState loadLiveState(std::int64_t showID);
        LiveStateReading readLiveState(std::int64_t showID);
        void saveLiveState(const LiveShowState& state, std::int64_t showID);
        // Undoes this process's last save of the show's live state, which stood on `previous`
        // (`LiveShowState::initial` for none): for a change whose record could not be appended.
        void revertLiveState(const LiveShowState& previous, std::int64_t showID);
        void append(const ShowJournalEntry& entry, std::int64_t showID);
        std::optional<ShowJournalEntry> lastJournalEntry(std::int64_t showID);

    private:
        friend class OfflineShowStore;
        explicit Blocking(OfflineShowStore& store) : store_(store) {}
        OfflineShowStore& store_;
    };
    Blocking blocking() { return Blocking{*this}; }

private:
    std::filesystem::path bundleURL(std::int64_t showID) const;
    std::filesystem::path stateURL(std::int64_t showID) const;
    std::filesystem::path journalURL(std::int64_t showID) const;
    std::filesystem::path summariesURL() const;
    void prepareDirectories() const;
    // Before the first replacement in a folder: the temporaries that writers killed before this
    // process started left there. The caller holds the folder's lock.
    void sweepOnce(const char* folderName);

    // What tells one version of a file from another without reading it. The change time is one that
    // no one can set back, so an edit that keeps the size and puts the modification time back is
    // told too.
    struct FileIdentity {
        std::uintmax_t inode = 0;
        std::intmax_t size = 0;
        std::timespec modified{};
        std::timespec changed{};
        std::uintmax_t links = 0;
        mode_t mode = 0;
        static FileIdentity of(const struct stat& status) {
            return {status.st_ino, status.st_size, status.st_mtim, status.st_ctim, status.st_nlink, status.st_mode};
        }
        bool regular() const { return S_ISREG(mode); }
        friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
            const auto same = [](const std::timespec& x, const std::timespec& y) {
                return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
            };
            return a.inode == b.inode && a.size == b.size && same(a.modified, b.modified) &&
                   same(a.changed, b.changed) && a.links == b.links && a.mode == b.mode;
        }
    };
    // A package's summary with the identity of the file it was made from.
    struct KeptSummary {
        FileIdentity identity;
        OfflineShowPackageManifest manifest;
    };
    // A package as decoded, or why it could not be had: the reasons that lie in the file itself (its
    // bytes, its size) stay until the file changes, so a bad file is not read over and over.
    struct KeptPackage {
        std::filesystem::path file;
        FileIdentity identity;
        std::shared_ptr<const OfflineShowBundle> bundle; // none when `failure` is set
        std::exception_ptr failure;
    };

    // The package files of the folder by name, in name order, each with its identity; entries that
    // are no regular files are left out.
    struct Listing {
        std::vector<std::string> names;
        std::vector<FileIdentity> identities;
        friend bool operator==(const Listing&, const Listing&) = default;
        // A file with a name in another folder can be changed there without a word to this folder's
        // watch.
        bool linkedElsewhere() const;
    };
    // A kept text with what it was made from.
    struct KeptIndex {
        Listing listing;
        std::shared_ptr<const std::string> compact;
    };
    struct KeptText {
        FileIdentity identity;
        std::shared_ptr<const std::string> compact;
    };

    // None when there is no such file; a link is not followed.
    static std::optional<FileIdentity> identityOf(const std::filesystem::path& file);
    Listing listingNow() const;
    // Drops what is kept of `file`; the caller holds the packages' lock.
    void forget(const std::filesystem::path& file);
    // The summaries of every package in `listing`, by gig date and then show id; the caller holds
    // the packages' lock. A package that cannot be read or decoded is set aside on the way.
    std::vector<const OfflineShowPackageManifest*> summariesNow(const Listing& listing);
    // The summary of a package read and decoded whole; none when it went or was set aside.
    std::optional<OfflineShowPackageManifest> summaryOfFile(const std::filesystem::path& file);
    void readSummariesOnce();
    void writeSummaries();
    void setAside(const std::filesystem::path& file);
    // The text kept for `file`, whatever the file holds now; taken under publishedMutex_ alone.
    std::optional<KeptText> publishedText(const std::filesystem::path& file);
    void keepText(const std::filesystem::path& file, KeptText text);
    // The kept texts while their files are unchanged; these need only publishedMutex_.
    std::shared_ptr<const std::string> keptCompactIfCurrent(std::int64_t showID);
    std::shared_ptr<const std::string> keptIndexIfCurrent();
    // The package of the show decoded; `keep` makes it one of the open ones. Throws `missingBundle`
    // when there is none, and what kept it from being read, also when that was kept.
    std::shared_ptr<const OfflineShowBundle> loadBundleNow(std::int64_t showID, bool keep);

    std::filesystem::path rootURL_;
    // Live states and journals.
    Strand strand_;
    std::mutex mutex_;
    // Packages, their summaries and texts.
    Strand packageStrand_;
    std::mutex packagesMutex_;
    std::mutex sweptMutex_;
    std::set<std::string> sweptFolders_;
    // Guarded by packagesMutex_, keyed by file path.
    std::map<std::filesystem::path, KeptSummary> summaries_;
    // Guarded by packagesMutex_: the summaries file as read, by file name, until the first listing
    // has taken what still holds from it.
    std::optional<std::map<std::string, KeptSummary>> storedSummaries_;
    bool summariesChanged_ = false;
    // Guarded by packagesMutex_: the last packages opened, the latest first.
    std::vector<KeptPackage> opened_;
    // Guarded by packagesMutex_: what was set aside and not told yet.
    std::vector<std::string> setAsideNotices_;
    // Guarded by mutex_: a live state is written many times a minute during a show.
    std::map<std::int64_t, RewrittenFile> stateFiles_;
    AppendFlushes journalFlushes_;
    // Guarded by mutex_: shows whose journal's name this process has flushed to disk, so a file that an
    // earlier process made and died before flushing is not lost with the records added now.
    std::set<std::int64_t> journalsNamed_;
    // The kept texts again, for the kept forms: guarded by publishedMutex_ alone, which is held only
    // to copy or replace them and never over file work. Replaced under packagesMutex_ as well.
    std::mutex publishedMutex_;
    std::map<std::filesystem::path, KeptText> publishedPackages_;
    // The files of publishedPackages_, the latest kept last.
    std::vector<std::filesystem::path> publishedOrder_;
    std::size_t publishedBytes_ = 0;
    std::shared_ptr<const KeptIndex> publishedIndex_;
    // Tells the kept index from one that may be stale; its notices are taken under packagesMutex_.
    FolderChanges bundleChanges_;
};

} // namespace vorne
