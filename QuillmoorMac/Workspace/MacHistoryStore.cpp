#include "QuillmoorMac/Workspace/MacHistoryStore.h"

#include "BrisfellCore/FileSystemError.h"
#include "QuillmoorMac/Workspace/AtomicFileWriter.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

}  // namespace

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
    if (!fileExists(file))
        return {};
    return MacHistoryRecord::decodeList(readWholeFile(file));
}

QList<MacHistoryRecord> MacHistoryStore::Files::upsert(const MacHistoryRecord& record) const
{
    QList<MacHistoryRecord> records = load();
    records.removeIf([&](const MacHistoryRecord& stored) { return stored.id == record.id; });
    // The list returned is the list as written: dates to whole seconds, in UTC.
    MacHistoryRecord stored = record;
    stored.createdAt = stored.createdAt.toUTC();
    stored.createdAt.setTime(QTime(stored.createdAt.time().hour(), stored.createdAt.time().minute(),
                                   stored.createdAt.time().second()));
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
    AtomicFileWriter::write(file, MacHistoryRecord::encode(records));
    // A write cut short by a crash leaves its temporary file behind; the queue runs one write
    // at a time, so any such file now is a leftover.
    const QFileInfo info(file);
    QDir folder = info.absoluteDir();
    const QStringList leftovers = folder.entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".??????")},
                                                   QDir::Files | QDir::Hidden);
    for (const QString& leftover : leftovers)
        folder.remove(leftover);
}
