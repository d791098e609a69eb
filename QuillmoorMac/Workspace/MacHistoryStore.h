#pragma once

#include "QuillmoorMac/Workspace/MacHistoryRecord.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

// Keeps the most recently saved descriptions in "history.json". Every operation reads the file
// afresh and writes it whole, one at a time on the store's own worker thread, so two saves never
// interleave their read-modify-write and the caller's thread never waits for the disk. Other
// running copies of the application share the file: each operation holds a lock beside it
// (HistoryFileLock) for its whole read-modify-write.
// A file that does not decode is never overwritten: upsert and remove fail before writing.
class MacHistoryStore {
public:
    static constexpr int defaultMaximumRecordCount = 100;
    // How long an operation waits for another copy's lock on the file before it fails.
    static constexpr std::chrono::milliseconds defaultLockWait{5000};
    // The companion edition's bundle identifier in its sandbox path.
    static constexpr const char* legacyBundleIdentifier = "app.quillmoor.Quillmoor";

    // Without a directory: the default directory and, unless one is given, the default legacy
    // file. With a directory: only the legacy file given, if any. Touches no file.
    explicit MacHistoryStore(std::optional<QString> directory = std::nullopt,
                             std::optional<QString> legacyFile = std::nullopt,
                             int maximumRecordCount = defaultMaximumRecordCount,
                             std::chrono::milliseconds lockWait = defaultLockWait);
    ~MacHistoryStore();  // waits for the operation in flight

    MacHistoryStore(const MacHistoryStore&) = delete;
    MacHistoryStore& operator=(const MacHistoryStore&) = delete;

    QUrl fileURL() const;
    std::optional<QUrl> legacyFileURL() const;
    int maximumRecordCount() const;

    // "Quillmoor" in the user's data folder.
    static QString defaultDirectory();
    // The companion edition's history file under the home folder.
    static QString defaultLegacyFile();

    // Each throws the file system's or the decoder's error unchanged.
    QCoro::Task<QList<MacHistoryRecord>> load();
    QCoro::Task<QList<MacHistoryRecord>> upsert(MacHistoryRecord record);
    QCoro::Task<QList<MacHistoryRecord>> remove(QUuid id);
    QCoro::Task<> write(QList<MacHistoryRecord> records);
    QCoro::Task<> migrateLegacyIfNeeded();

    // From now on every wait for the file lock ends within one lock wait from this call, however
    // many operations are queued behind each other: the quit calls it, so that all of its writes
    // have ended, written or failed, well within its limit. Later calls change nothing.
    void capLockWaits();

    // The same work on the calling thread, for tools and the store's own queue. Each call takes and
    // releases the file lock itself, waiting for another process's write in progress.
    struct Files {
        QString file;
        std::optional<QString> legacyFile;
        int maximumRecordCount;
        std::chrono::milliseconds lockWait = defaultLockWait;

        QList<MacHistoryRecord> load() const;
        QList<MacHistoryRecord> upsert(const MacHistoryRecord& record) const;
        QList<MacHistoryRecord> remove(const QUuid& id) const;
        void write(const QList<MacHistoryRecord>& records) const;
        void migrateLegacyIfNeeded() const;

        // What the last read or write saw, so that an unchanged file is not decoded again and
        // unchanged records are not encoded again. Checked against the file's identity on disk
        // (device, inode, size, modification time) before every use; a change from outside
        // the store always forces a fresh read. The file it describes is held open, so its inode
        // cannot be reused by a file that another process renames into place.
        struct Cache;
        std::shared_ptr<Cache> cache = newCache();
        static std::shared_ptr<Cache> newCache();

        // The latest moment any lock wait may last to, once the waits are capped.
        struct LockWaitCap;
        std::shared_ptr<LockWaitCap> lockWaitCap = newLockWaitCap();
        static std::shared_ptr<LockWaitCap> newLockWaitCap();
        // When a wait for the lock that starts now gives up.
        std::chrono::steady_clock::time_point lockDeadline() const;
    };
    const Files& files() const { return *paths; }

private:
    std::shared_ptr<const Files> paths;
    QThreadPool queue;  // one thread: the store's serial executor
};
