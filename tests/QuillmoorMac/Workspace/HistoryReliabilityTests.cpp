#include "QuillmoorMac/Workspace/MacHistoryStore.h"

#include "BrisfellCore/FileSystemError.h"
#include "Support/AwaitOutcome.h"
#include "WorkspaceTestRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const char* const childDirectoryVariable = "QUILLMOOR_HISTORY_CHILD_DIR";

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Long descriptions, so that every write takes long enough for the kill to land inside it.
MacHistoryRecord childRecord(int number)
{
    return sampleRecord(number, QStringLiteral("Round %1: ").arg(number) + QString(1500, QLatin1Char('x')));
}

// Not a test of its own: the child process that the kill test starts. It upserts until killed.
TEST(HistoryReliabilityChild, UpsertUntilKilled)
{
    const QByteArray directory = qgetenv(childDirectoryVariable);
    if (directory.isEmpty())
        GTEST_SKIP() << "runs only as the child of KilledWritersNeverLeaveAPartialFile";
    const MacHistoryStore::Files files{QString::fromLocal8Bit(directory) + QStringLiteral("/history.json"),
                                       std::nullopt, 100};
    files.upsert(childRecord(0));
    std::printf("looping\n");
    std::fflush(stdout);
    for (int number = 1;; ++number)
        files.upsert(childRecord(number));
}

TEST(HistoryReliability, KilledWritersNeverLeaveAPartialFile)
{
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childDirectoryVariable), root.path());
    const QString historyPath = root.filePath(QStringLiteral("history.json"));
    for (int round = 0; round < 30; ++round) {
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--gtest_filter=HistoryReliabilityChild.UpsertUntilKilled")});
        child.start();
        ASSERT_TRUE(child.waitForStarted());
        // Kill at a random moment once the child runs its loop.
        QByteArray output;
        while (!output.contains("looping\n") && child.waitForReadyRead(30'000))
            output += child.readAllStandardOutput();
        ASSERT_TRUE(output.contains("looping\n"));
        QThread::usleep(QRandomGenerator::global()->bounded(60'000));
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished());

        const MacHistoryStore::Files files{historyPath, std::nullopt, 100};
        QList<MacHistoryRecord> records;
        ASSERT_NO_THROW(records = files.load()) << "round " << round;
        ASSERT_FALSE(records.isEmpty());
        ASSERT_LE(records.size(), 100);
        for (const MacHistoryRecord& record : records)
            EXPECT_TRUE(record.editedText.startsWith(QStringLiteral("Round ")) && record.editedText.endsWith('x'));
    }
    // Temporary files of the killed writes are cleared by the next write.
    MacHistoryStore store(root.path());
    ASSERT_TRUE(awaitOutcome(store.upsert(sampleRecord(1))).value);
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("history.json")});
}

// Makes writes beyond `bytes` fail as on a full disk, for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved {};
    void (*previousHandler)(int) = nullptr;
};

TEST(HistoryReliability, AFullDiskFailsTheUpsertAndKeepsTheOldFile)
{
    QTemporaryDir root;
    MacHistoryStore store(root.path());
    ASSERT_TRUE(awaitOutcome(store.upsert(sampleRecord(1))).value);
    const QByteArray before = readFile(root.filePath(QStringLiteral("history.json")));

    std::optional<FileSystemError> error;
    {
        const FileSizeLimit limit(rlim_t(before.size()) + 200);
        error = errorAs<FileSystemError>(awaitOutcome(store.upsert(childRecord(2))).error);
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->errorDescription().isEmpty());
    EXPECT_EQ(readFile(root.filePath(QStringLiteral("history.json"))), before);
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "the temporary file is removed";
}

// A folder in which nothing can be created: read-only permissions, or for the superuser (whom
// permissions do not stop) the file system's immutable flag.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path) : path(QFile::encodeName(path))
    {
        if (::geteuid() != 0) {
            active = ::chmod(this->path.constData(), 0555) == 0;
            return;
        }
        const int descriptor = ::open(this->path.constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            active = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
            immutable = active;
        }
        if (descriptor >= 0)
            ::close(descriptor);
    }
    ~ReadOnlyFolder()
    {
        if (!active)
            return;
        if (!immutable) {
            ::chmod(path.constData(), 0755);
            return;
        }
        const int descriptor = ::open(path.constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
        }
        ::close(descriptor);
    }
    bool isActive() const { return active; }

private:
    QByteArray path;
    bool active = false;
    bool immutable = false;
};

TEST(HistoryReliability, AReadOnlyFolderFailsUpsertAndRemoveAndKeepsTheOldFile)
{
    QTemporaryDir root;
    MacHistoryStore store(root.path());
    const MacHistoryRecord record = sampleRecord(1);
    ASSERT_TRUE(awaitOutcome(store.upsert(record)).value);
    const QByteArray before = readFile(root.filePath(QStringLiteral("history.json")));

    const ReadOnlyFolder readOnly(root.path());
    if (!readOnly.isActive())
        GTEST_SKIP() << "this file system cannot make a folder read-only";
    EXPECT_TRUE(errorAs<FileSystemError>(awaitOutcome(store.upsert(sampleRecord(2))).error).has_value());
    EXPECT_TRUE(errorAs<FileSystemError>(awaitOutcome(store.remove(record.id)).error).has_value());
    EXPECT_EQ(readFile(root.filePath(QStringLiteral("history.json"))), before);
    const auto loaded = awaitOutcome(store.load());
    ASSERT_TRUE(loaded.value);
    EXPECT_EQ(*loaded.value, QList<MacHistoryRecord>{record});
}

TEST(HistoryReliability, AFolderThatCannotBeCreatedFailsWithTheFileSystemError)
{
    QTemporaryDir root;
    QFile blocker(root.filePath(QStringLiteral("Quillmoor")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    MacHistoryStore store(root.filePath(QStringLiteral("Quillmoor/Nested")));
    const auto error = errorAs<FileSystemError>(awaitOutcome(store.upsert(sampleRecord(1))).error);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), ENOTDIR);
}

}  // namespace
