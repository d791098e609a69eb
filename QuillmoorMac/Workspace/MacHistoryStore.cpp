#include "QuillmoorMac/Workspace/MacHistoryStore.h"

#include "BrisfellCore/FileSystemError.h"
#include "QuillmoorMac/Workspace/AtomicFileWriter.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString historyFileName = QStringLiteral("history.json");

bool fileExists(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const int failure = errno != 0 ? errno : EIO;
        throw FileSystemError(path, failure, file.errorString());
    }
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(path, EIO, file.errorString());
    return data;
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

    static std::optional<FileIdentity> of(const QString& path)
    {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return std::nullopt;
        return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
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
    std::optional<FileIdentity> identity;
    QList<MacHistoryRecord> records;
    QHash<QUuid, std::pair<MacHistoryRecord, QByteArray>> fragments;
};

std::shared_ptr<MacHistoryStore::Files::Cache> MacHistoryStore::Files::newCache()
{
    return std::make_shared<Cache>();
}

MacHistoryStore::MacHistoryStore(std::optional<QString> directory, std::optional<QString> legacyFile,
                                 int maximumRecordCount)
{
    const bool defaultPaths = !directory.has_value();
    const QString folder = defaultPaths ? defaultDirectory() : *directory;
    std::optional<QString> legacy = legacyFile;
    if (defaultPaths && !legacy)
        legacy = defaultLegacyFile();
    paths = std::make_shared<const Files>(Files{QDir(folder).filePath(historyFileName), legacy, maximumRecordCount});
    queue.setMaxThreadCount(1);
    queue.setExpiryTimeout(-1);
}

MacHistoryStore::~MacHistoryStore()
{
    queue.waitForDone();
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

void MacHistoryStore::Files::migrateLegacyIfNeeded() const
{
    if (fileExists(file) || !legacyFile || !fileExists(*legacyFile))
        return;
    AtomicFileWriter::createFolder(QFileInfo(file).absolutePath());
    // Copied through the atomic writer, so a crash mid-copy never leaves half a history.
    AtomicFileWriter::write(file, readWholeFile(*legacyFile));
}

QList<MacHistoryRecord> MacHistoryStore::Files::load() const
{
    migrateLegacyIfNeeded();
    const std::optional<FileIdentity> identity = FileIdentity::of(file);
    if (!identity)
        return {};
    {
        const std::lock_guard lock(cache->mutex);
        if (cache->identity == identity)
            return cache->records;
    }
    QList<MacHistoryRecord> records = MacHistoryRecord::decodeList(readWholeFile(file));
    const std::lock_guard lock(cache->mutex);
    cache->identity = identity;
    cache->records = records;
    return records;
}

QList<MacHistoryRecord> MacHistoryStore::Files::upsert(const MacHistoryRecord& record) const
{
    QList<MacHistoryRecord> records = load();
    records.removeIf([&](const MacHistoryRecord& stored) { return stored.id == record.id; });
    // The list returned is the list as written: dates to whole seconds, in UTC.
    MacHistoryRecord stored = record;
    stored.createdAt = wholeSecondsUtc(stored.createdAt);
    records.prepend(std::move(stored));
    if (records.size() > maximumRecordCount)
        records.resize(std::max(0, maximumRecordCount));
    write(records);
    return records;
}

QList<MacHistoryRecord> MacHistoryStore::Files::remove(const QUuid& id) const
{
    QList<MacHistoryRecord> records = load();
    records.removeIf([&](const MacHistoryRecord& stored) { return stored.id == id; });
    write(records);
    return records;
}

void MacHistoryStore::Files::write(const QList<MacHistoryRecord>& records) const
{
    AtomicFileWriter::createFolder(QFileInfo(file).absolutePath());
    QByteArray data;
    if (records.isEmpty()) {
        data = MacHistoryRecord::encode(records);
    } else {
        const std::lock_guard lock(cache->mutex);
        QHash<QUuid, std::pair<MacHistoryRecord, QByteArray>> fragments;
        data = "[\n";
        for (qsizetype index = 0; index < records.size(); ++index) {
            const MacHistoryRecord& record = records[index];
            const auto known = cache->fragments.constFind(record.id);
            QByteArray fragment = known != cache->fragments.cend() && known->first == record ? known->second
                                                                                            : encodeFragment(record);
            data += fragment;
            data += index + 1 < records.size() ? ",\n" : "\n]\n";
            fragments.insert(record.id, {record, std::move(fragment)});
        }
        cache->fragments = std::move(fragments);
        cache->identity.reset();
    }
    AtomicFileWriter::write(file, data);
    {
        const std::lock_guard lock(cache->mutex);
        cache->identity = FileIdentity::of(file);
        cache->records = records;
        for (MacHistoryRecord& stored : cache->records)
            stored.createdAt = wholeSecondsUtc(stored.createdAt);
    }
    // A write cut short by a crash leaves its temporary file behind; the queue runs one write
    // at a time, so any such file now is a leftover.
    const QFileInfo info(file);
    QDir folder = info.absoluteDir();
    const QStringList leftovers = folder.entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".??????")},
                                                   QDir::Files | QDir::Hidden);
    for (const QString& leftover : leftovers)
        folder.remove(leftover);
}
