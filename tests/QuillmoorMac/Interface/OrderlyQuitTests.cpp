#include "QuillmoorMac/Workspace/MacHistoryStore.h"
#include "QuillmoorMac/Workspace/OtherInstanceLock.h"
#include "QuillmoorMac/Workspace/WorkspaceTestRecords.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The application quits, as a process of its own, at moments spread over its first seconds:
// while images are probed and described, a model trickles in from a loopback hub, the
// runtimes are refreshed and history writes and edit saves come one after another. Every quit
// ends the process normally with nothing reported, and the history file is afterwards
// complete: the old list, or a newer one, never a cut one, and no write is left half done.
TEST(OrderlyQuit, QuittingWithWorkInFlightEndsCleanlyAndLeavesACompleteHistory)
{
    QList<MacHistoryRecord> old;
    for (int number = 0; number < MacHistoryStore::defaultMaximumRecordCount; ++number)
        old.append(sampleRecord(number, QStringLiteral("An old description %1 ").arg(number).repeated(20)));
    const QByteArray oldBytes = MacHistoryRecord::encode(old);

    struct Quit {
        int afterMilliseconds;
        const char* provider;
    };
    const Quit quits[] = {{0, "automatic"},   {150, "heuristic"}, {400, "automatic"},
                          {900, "heuristic"}, {1600, "automatic"}, {3000, "heuristic"}};
    for (const Quit& quit : quits) {
        SCOPED_TRACE(testing::Message() << "quit after " << quit.afterMilliseconds << " ms, " << quit.provider);
        QTemporaryDir folder;
        ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("Quillmoor")));
        const QString history = folder.filePath(QStringLiteral("Quillmoor/history.json"));
        {
            QFile file(history);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(oldBytes);
        }

        QProcess application;
        application.setProcessChannelMode(QProcess::SeparateChannels);
        application.start(QStringLiteral(QUIT_IN_FLIGHT_PROGRAM),
                          {folder.path(), QString::number(quit.afterMilliseconds), QString::fromLatin1(quit.provider)});
        ASSERT_TRUE(application.waitForFinished(120'000)) << "the application did not quit";
        const QString errors = QString::fromLocal8Bit(application.readAllStandardError());
        EXPECT_EQ(application.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(application.exitCode(), 0) << errors.toStdString();

        const QByteArray bytes = readAll(history);
        QList<MacHistoryRecord> records;
        EXPECT_NO_THROW(records = MacHistoryRecord::decodeList(bytes)) << "a cut history file";
        // A newer list: described images on top of the old records that were not removed, in
        // their order and unchanged.
        qsizetype previous = -1;
        for (const MacHistoryRecord& record : records) {
            const auto found = std::find_if(old.cbegin(), old.cend(), [&](const auto& o) { return o.id == record.id; });
            if (found == old.cend()) {
                EXPECT_TRUE(QStringList({"sign.png", "shop.jpg", "exit.png"}).contains(record.sourceName));
                continue;
            }
            EXPECT_GT(found - old.cbegin(), previous);
            previous = found - old.cbegin();
            EXPECT_TRUE(record == *found);
        }
        const QStringList leftovers = QDir(folder.filePath(QStringLiteral("Quillmoor")))
                                          .entryList({QStringLiteral(".history.json.*")}, QDir::Files | QDir::Hidden);
        EXPECT_TRUE(leftovers.isEmpty()) << "a write was left half done: " << leftovers.join(u' ').toStdString();
    }
}

// Text typed into the editor a moment before the quit, still inside its quiet period, is in the
// history file afterwards, however the application is told to quit. Signals that the user set
// aside at launch stay aside. When another program holds the history lock for good, the quit
// still ends in order, and the words go to standard error instead.
TEST(OrderlyQuit, AnEditTypedJustBeforeTheQuitIsStoredOrReported)
{
    struct Row {
        const char* way;
        bool startedIgnoringHangUpAndInterrupt;
        bool lockHeldByAnotherProgram;
    };
    const Row rows[] = {
        {"ctrl-q", false, false},
        {"close", false, false},
        {"sigterm", false, false},
        {"sighup", false, false},
        {"sighup-sigint-sigterm", true, false},
        {"sigterm", false, true},
    };
    const QString typed = QStringLiteral("Typed a moment before quitting");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.way << (row.startedIgnoringHangUpAndInterrupt ? ", SIGHUP and SIGINT ignored" : "")
                                        << (row.lockHeldByAnotherProgram ? ", lock held" : ""));
        QTemporaryDir folder;
        ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("Quillmoor")));
        const QString history = folder.filePath(QStringLiteral("Quillmoor/history.json"));
        const MacHistoryRecord stored = sampleRecord(1, QStringLiteral("The text saved earlier."));
        {
            QFile file(history);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(MacHistoryRecord::encode({stored}));
        }
        std::optional<OtherInstanceLock> otherProgram;
        if (row.lockHeldByAnotherProgram) {
            otherProgram.emplace(folder.filePath(QStringLiteral("Quillmoor")));
            ASSERT_TRUE(otherProgram->isLocked());
        }

        QProcess application;
        if (row.startedIgnoringHangUpAndInterrupt)
            application.setChildProcessModifier([] {
                ::signal(SIGHUP, SIG_IGN);
                ::signal(SIGINT, SIG_IGN);
            });
        application.start(QStringLiteral(QUIT_AFTER_EDIT_PROGRAM), {folder.path(), QString::fromLatin1(row.way), typed});
        ASSERT_TRUE(application.waitForFinished(60'000)) << "the application did not quit";
        const QString errors = QString::fromLocal8Bit(application.readAllStandardError());
        EXPECT_EQ(application.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(application.exitCode(), 0) << errors.toStdString();

        const QList<MacHistoryRecord> records = MacHistoryRecord::decodeList(readAll(history));
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first().id, stored.id);
        if (row.lockHeldByAnotherProgram) {
            EXPECT_EQ(records.first().editedText, stored.editedText);
            EXPECT_TRUE(errors.contains(QStringLiteral("could not be saved")) && errors.contains(typed))
                << "the unsaved words are not on standard error: " << errors.toStdString();
        } else {
            EXPECT_EQ(records.first().editedText, typed);
        }
    }
}
