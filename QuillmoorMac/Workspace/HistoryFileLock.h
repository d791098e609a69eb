#pragma once

#include <QString>

#include <chrono>
#include <optional>

// The advisory lock that every running copy of the application holds around its whole
// read-modify-write of the history file and the clearing of temporary files that writes cut short
// leave behind. It is taken on a file of its own beside the history file: each write replaces the
// history file with a new one, so a lock on the old file would guard nothing. The system releases
// it when the process ends, however it ends. It also orders stores of the same process, since each
// holds its own open lock file.
class HistoryFileLock {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Waits for the lock until `deadline`: a copy stopped while it holds the lock, or a stuck file
    // system, must make a write fail, never hang it. Throws FileSystemError when the lock file can
    // be neither opened nor created, cannot be locked, or is still held by another at the deadline
    // (code EWOULDBLOCK, with a sentence that names the lock file).
    HistoryFileLock(const QString& historyFile, Deadline deadline);
    // The lock, or none when it cannot be taken (a read-only folder without a lock file, or one
    // held past the deadline).
    static std::optional<HistoryFileLock> ifAvailable(const QString& historyFile, Deadline deadline);
    ~HistoryFileLock();

    HistoryFileLock(HistoryFileLock&& other) noexcept;
    HistoryFileLock(const HistoryFileLock&) = delete;
    HistoryFileLock& operator=(const HistoryFileLock&) = delete;
    HistoryFileLock& operator=(HistoryFileLock&&) = delete;

    // ".history.lock" beside "history.json"; it stays there between uses.
    static QString lockFilePath(const QString& historyFile);

private:
    int descriptor = -1;
};
