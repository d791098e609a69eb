#include "QuillmoorMac/Workspace/MacHistoryStore.h"

#include "BrisfellCore/FileSystemError.h"
#include "QuillmoorMac/Workspace/AtomicFileWriter.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"
#include "QuillmoorMac/Workspace/HistoryFileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

const QString historyFileName = QStringLiteral("history.json");

bool fileExists(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

// A date as the file stores it.
QDateTime wholeSecondsUtc(const QDateTime& date)
{
    QDateTime utc = date.toUTC();
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;

    static FileIdentity of(const struct stat& info)
    {
        return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }

    static std::optional<FileIdentity> of(const QString& path)
    {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return std::nullopt;
        return of(info);
    }
};

// A file held open. While the store holds the history file it last saw, that file's inode
// cannot be freed and handed to the file another process renames into place, so an equal
// device and inode always mean the same file.
class OpenedFile {
public:
    // Throws FileSystemError.
    explicit OpenedFile(const QString& path) : path(path)
    {
        // Not waiting for a pipe put in the file's place, and reading nothing but a regular file:
        // the quit waits for this thread.
        descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat info {};
        int failure = 0;
        if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
            failure = errno;
        else if (!S_ISREG(info.st_mode))
            failure = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (failure != 0) {
            close();
            throw FileSystemError::fromErrno(path, failure);
        }
        openedIdentity = FileIdentity::of(info);
    }
    ~OpenedFile() { close(); }
    OpenedFile(OpenedFile&& other) noexcept
        : path(std::move(other.path)), descriptor(std::exchange(other.descriptor, -1)), openedIdentity(other.openedIdentity)
    {
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    OpenedFile& operator=(OpenedFile&&) = delete;

    const FileIdentity& identity() const { return openedIdentity; }

    QByteArray readAll() const
    {
        QByteArray data;
        data.reserve(qsizetype(openedIdentity.size));
        char buffer[64 * 1024];
        for (off_t offset = 0;;) {
            const ssize_t count = ::pread(descriptor, buffer, sizeof buffer, offset);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw FileSystemError::fromErrno(path, errno);
            if (count == 0)
                return data;
            data.append(buffer, count);
            offset += count;
        }
    }

private:
    void close()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

    QString path;
    int descriptor = -1;
    FileIdentity openedIdentity;
};

// One record as it stands inside the file's array, indented, without the separating comma.
QByteArray encodeFragment(const MacHistoryRecord& record)
{
    QByteArray text = MacHistoryRecord::encode(QList<MacHistoryRecord>{record});
    // "[\n" + fragment + "\n]\n"
    return text.mid(2, text.size() - 5);
}

}  // namespace

struct MacHistoryStore::Files::Cache {
    std::mutex mutex;
    std::optional<OpenedFile> seen;  // the file `records` came from or went to
    QList<MacHistoryRecord> records;
    QHash<QUuid, std::pair<MacHistoryRecord, QByteArray>> fragments;
};

std::shared_ptr<MacHistoryStore::Files::Cache> MacHistoryStore::Files::newCache()
{
    return std::make_shared<Cache>();
}

struct MacHistoryStore::Files::LockWaitCap {
    std::atomic<std::chrono::steady_clock::time_point> latest{std::chrono::steady_clock::time_point::max()};
};

std::shared_ptr<MacHistoryStore::Files::LockWaitCap> MacHistoryStore::Files::newLockWaitCap()
{
    return std::make_shared<LockWaitCap>();
}

std::chrono::steady_clock::time_point MacHistoryStore::Files::lockDeadline() const
{
    return std::min(std::chrono::steady_clock::now() + lockWait, lockWaitCap->latest.load());
}

MacHistoryStore::MacHistoryStore(std::optional<QString> directory, std::optional<QString> legacyFile,
                                 int maximumRecordCount, std::chrono::milliseconds lockWait)
{
    const bool defaultPaths = !directory.has_value();
    const QString folder = defaultPaths ? defaultDirectory() : *directory;
    std::optional<QString> legacy = legacyFile;
    if (defaultPaths && !legacy)
        legacy = defaultLegacyFile();
    paths = std::make_shared<const Files>(Files{QDir(folder).filePath(historyFileName), legacy, maximumRecordCount, lockWait});
    queue.setMaxThreadCount(1);
    queue.setExpiryTimeout(-1);
}

MacHistoryStore::~MacHistoryStore()
{
    queue.waitForDone();
}

void MacHistoryStore::capLockWaits()
{
    // A wait under way already ends within one lock wait: only later ones need the cap.
    auto unset = std::chrono::steady_clock::time_point::max();
    paths->lockWaitCap->latest.compare_exchange_strong(unset, std::chrono::steady_clock::now() + paths->lockWait);
}

QUrl MacHistoryStore::fileURL() const
{
    return QUrl::fromLocalFile(paths->file);
}

std::optional<QUrl> MacHistoryStore::legacyFileURL() const
{
    if (!paths->legacyFile)
        return std::nullopt;
    return QUrl::fromLocalFile(*paths->legacyFile);
}

int MacHistoryStore::maximumRecordCount() const
{
    return paths->maximumRecordCount;
}

QString MacHistoryStore::defaultDirectory()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Quillmoor"));
}

QString MacHistoryStore::defaultLegacyFile()
{
    const QStringList components{QStringLiteral("Library"),  QStringLiteral("Containers"),
                                 QLatin1String(legacyBundleIdentifier), QStringLiteral("Data"),
                                 QStringLiteral("Library"),  QStringLiteral("Application Support"),
                                 QStringLiteral("Quillmoor"), historyFileName};
    return QDir::homePath() + QLatin1Char('/') + components.join(QLatin1Char('/'));
}

// Plain functions: each hands its work to the queue and returns the awaiting task.
QCoro::Task<QList<MacHistoryRecord>> MacHistoryStore::load()
{
    return BackgroundWork::run([files = paths] { return files->load(); }, &queue);
}

QCoro::Task<QList<MacHistoryRecord>> MacHistoryStore::upsert(MacHistoryRecord record)
{
    return BackgroundWork::run([files = paths, record = std::move(record)] { return files->upsert(record); }, &queue);
}

QCoro::Task<QList<MacHistoryRecord>> MacHistoryStore::remove(QUuid id)
{
    return BackgroundWork::run([files = paths, id] { return files->remove(id); }, &queue);
}

QCoro::Task<> MacHistoryStore::write(QList<MacHistoryRecord> records)
{
    return BackgroundWork::run([files = paths, records = std::move(records)] { files->write(records); }, &queue);
}

QCoro::Task<> MacHistoryStore::migrateLegacyIfNeeded()
{
    return BackgroundWork::run([files = paths] { files->migrateLegacyIfNeeded(); }, &queue);
}

namespace {

using Files = MacHistoryStore::Files;

bool migrationPending(const Files& files)
{
    return files.legacyFile && !fileExists(files.file) && fileExists(*files.legacyFile);
}

// Everything that reads or replaces the history file waits for the lock that other copies of the
// application hold around the same work. Writing needs it, and needs the folder to put it in.
HistoryFileLock lockForWriting(const Files& files)
{
    AtomicFileWriter::createFolder(QFileInfo(files.file).absolutePath());
    return HistoryFileLock(files.file, files.lockDeadline());
}

// The steps below run with the lock held.

void copyLegacyFile(const Files& files)
{
    // Checked again under the lock: another copy of the application may have made the file.
    if (!migrationPending(files))
        return;
    // Copied through the atomic writer, so a crash mid-copy never leaves half a history.
    AtomicFileWriter::write(files.file, OpenedFile(*files.legacyFile).readAll());
}

QList<MacHistoryRecord> readRecords(const Files& files)
{
    if (!fileExists(files.file))
        return {};
    Files::Cache& cache = *files.cache;
    {
        const std::lock_guard lock(cache.mutex);
        if (cache.seen && cache.seen->identity() == FileIdentity::of(files.file))
            return cache.records;
    }
    OpenedFile opened(files.file);
    QList<MacHistoryRecord> records = MacHistoryRecord::decodeList(opened.readAll());
    const std::lock_guard lock(cache.mutex);
    cache.seen.emplace(std::move(opened));
    cache.records = records;
    return records;
}

void writeRecords(const Files& files, const QList<MacHistoryRecord>& records)
{
    Files::Cache& cache = *files.cache;
    QByteArray data;
    if (records.isEmpty()) {
        data = MacHistoryRecord::encode(records);
    } else {
        const std::lock_guard lock(cache.mutex);
        QHash<QUuid, std::pair<MacHistoryRecord, QByteArray>> fragments;
        data = "[\n";
        for (qsizetype index = 0; index < records.size(); ++index) {
            const MacHistoryRecord& record = records[index];
            const auto known = cache.fragments.constFind(record.id);
            QByteArray fragment = known != cache.fragments.cend() && known->first == record ? known->second
                                                                                           : encodeFragment(record);
            data += fragment;
            data += index + 1 < records.size() ? ",\n" : "\n]\n";
            fragments.insert(record.id, {record, std::move(fragment)});
        }
        cache.fragments = std::move(fragments);
    }
    {
        const std::lock_guard lock(cache.mutex);
        cache.seen.reset();
    }
    AtomicFileWriter::write(files.file, data);
    try {
        OpenedFile written(files.file);
        const std::lock_guard lock(cache.mutex);
        cache.seen.emplace(std::move(written));
        cache.records = records;
        for (MacHistoryRecord& stored : cache.records)
            stored.createdAt = wholeSecondsUtc(stored.createdAt);
    } catch (const FileSystemError&) {
        // The records are saved; only the shortcut for the next read is lost, which reads afresh.
    }
    // A write cut short by a crash leaves its temporary file behind. Every writer holds the lock
    // from its temporary file's creation to its rename, so any such file seen now is a leftover.
    const QFileInfo info(files.file);
    QDir folder = info.absoluteDir();
    const QStringList leftovers = folder.entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".??????")},
                                                   QDir::Files | QDir::Hidden);
    for (const QString& leftover : leftovers)
        folder.remove(leftover);
}

}  // namespace

void MacHistoryStore::Files::migrateLegacyIfNeeded() const
{
    if (!migrationPending(*this))
        return;
    const HistoryFileLock lock = lockForWriting(*this);
    copyLegacyFile(*this);
}

QList<MacHistoryRecord> MacHistoryStore::Files::load() const
{
    if (migrationPending(*this)) {
        const HistoryFileLock lock = lockForWriting(*this);
        copyLegacyFile(*this);
        return readRecords(*this);
    }
    // Nothing to read: no lock, and nothing created.
    if (!fileExists(file))
        return {};
    // A folder that cannot hold the lock file (a read-only one), or a lock that another program
    // does not release, still lets the history be read: writers replace the file whole, so even
    // without the lock the read sees one whole version.
    const std::optional<HistoryFileLock> lock = HistoryFileLock::ifAvailable(file, lockDeadline());
    return readRecords(*this);
}

QList<MacHistoryRecord> MacHistoryStore::Files::upsert(const MacHistoryRecord& record) const
{
    const HistoryFileLock lock = lockForWriting(*this);
    copyLegacyFile(*this);
    QList<MacHistoryRecord> records = readRecords(*this);
    records.removeIf([&](const MacHistoryRecord& stored) { return stored.id == record.id; });
    // The list returned is the list as written: dates to whole seconds, in UTC.
    MacHistoryRecord stored = record;
    stored.createdAt = wholeSecondsUtc(stored.createdAt);
    records.prepend(std::move(stored));
    if (records.size() > maximumRecordCount)
        records.resize(std::max(0, maximumRecordCount));
    writeRecords(*this, records);
    return records;
}

QList<MacHistoryRecord> MacHistoryStore::Files::remove(const QUuid& id) const
{
    const HistoryFileLock lock = lockForWriting(*this);
    copyLegacyFile(*this);
    QList<MacHistoryRecord> records = readRecords(*this);
    records.removeIf([&](const MacHistoryRecord& stored) { return stored.id == id; });
    writeRecords(*this, records);
    return records;
}

void MacHistoryStore::Files::write(const QList<MacHistoryRecord>& records) const
{
    const HistoryFileLock lock = lockForWriting(*this);
    writeRecords(*this, records);
}
