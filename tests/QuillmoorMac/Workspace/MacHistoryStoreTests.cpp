/*
 * Exercises the history store against a fresh temporary folder for each test. The areas covered
 * are paths, first load, upsert ordering and trimming, removal, migration from the legacy file,
 * the exact JSON layout, strict decoding, a pipe in the file's place and concurrent upserts. The
 * store's asynchronous operations are awaited through awaitOutcome, which gives a value or an
 * error (or `finished` for write). `files()` gives the same operations as plain calls that throw,
 * which the pipe test runs on a thread of its own.
 */
#include "QuillmoorMac/Workspace/MacHistoryStore.h"

#include "BrisfellCore/DecodingError.h"
#include "BrisfellCore/FileSystemError.h"
#include "Support/AwaitOutcome.h"
#include "Support/QStringPrinter.h"
#include "WorkspaceTestRecords.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>

namespace {

// A file that cannot be opened reads as an empty array, so a missing file and an empty file
// compare equal here.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The parent folders are made first so legacy and history paths can be seeded before any store
// exists; the ASSERT_TRUE fails the test but returns only from this helper.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// Reduces records to their ids so order checks compare only identity, not every field.
QList<QUuid> ids(const QList<MacHistoryRecord>& records)
{
    QList<QUuid> result;
    for (const MacHistoryRecord& record : records)
        result.append(record.id);
    return result;
}

// The store folder sits two levels below the temporary root, so nothing exists until the store
// itself creates it.
class MacHistoryStoreTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString directory() const { return root.filePath(QStringLiteral("Support/Quillmoor")); }
    QString historyPath() const { return directory() + QStringLiteral("/history.json"); }
    QString legacyPath() const { return root.filePath(QStringLiteral("Legacy/history.json")); }
};

// A store given its own folder has no legacy file and the default limit of 100; a default store
// gets the legacy path inside the app's container under the home folder.
TEST_F(MacHistoryStoreTest, PathsFollowTheDirectoryAndLegacyRules)
{
    MacHistoryStore custom(directory());
    EXPECT_EQ(custom.fileURL().toLocalFile(), historyPath());
    EXPECT_FALSE(custom.legacyFileURL().has_value());
    EXPECT_EQ(custom.maximumRecordCount(), 100);

    MacHistoryStore defaults;
    EXPECT_TRUE(defaults.fileURL().toLocalFile().endsWith(QStringLiteral("/Quillmoor/history.json")));
    ASSERT_TRUE(defaults.legacyFileURL().has_value());
    EXPECT_EQ(defaults.legacyFileURL()->toLocalFile(),
              QDir::homePath() + QStringLiteral("/Library/Containers/app.quillmoor.Quillmoor/Data/Library/"
                                                "Application Support/Quillmoor/history.json"));
    // Constructing a store and asking for its paths must not create the history file.
    EXPECT_FALSE(QFile::exists(custom.fileURL().toLocalFile()));
}

// A missing file loads as an empty list without making the folder; only the first upsert writes,
// creating both folders and the file.
TEST_F(MacHistoryStoreTest, FirstLoadIsEmptyAndCreatesNothingFirstUpsertCreatesTheFolder)
{
    MacHistoryStore store(directory());
    const auto loaded = awaitOutcome(store.load());
    ASSERT_TRUE(loaded.value) << errorText(loaded.error);
    EXPECT_TRUE(loaded.value->isEmpty());
    EXPECT_FALSE(QFileInfo::exists(directory()));

    const MacHistoryRecord record = sampleRecord(1);
    const auto upserted = awaitOutcome(store.upsert(record));
    ASSERT_TRUE(upserted.value);
    EXPECT_EQ(*upserted.value, QList<MacHistoryRecord>{record});
    EXPECT_EQ(*awaitOutcome(store.load()).value, QList<MacHistoryRecord>{record});
}

TEST_F(MacHistoryStoreTest, UpsertReplacesAndMovesToTopAndTrimsToTheLimit)
{
    MacHistoryStore store(directory(), std::nullopt, 3);
    QList<MacHistoryRecord> records;
    for (int number = 0; number < 3; ++number) {
        records.append(sampleRecord(number));
        ASSERT_TRUE(awaitOutcome(store.upsert(records.last())).value);
    }
    // After three upserts the order is newest first: 2, 1, 0. Re-upserting record 0 with new text
    // replaces it in place of a duplicate and moves it to the top: 0, 2, 1.
    MacHistoryRecord edited = records[0];
    edited.editedText = QStringLiteral("A dog asleep on grass.");
    const auto replaced = awaitOutcome(store.upsert(edited));
    ASSERT_TRUE(replaced.value);
    EXPECT_EQ(ids(*replaced.value), (QList<QUuid>{edited.id, records[2].id, records[1].id}));
    EXPECT_EQ(replaced.value->first().editedText, QStringLiteral("A dog asleep on grass."));

    // With the limit of 3, adding record 9 gives 9, 0, 2, and the file holds three entries.
    const MacHistoryRecord newest = sampleRecord(9);
    const auto trimmed = awaitOutcome(store.upsert(newest));
    ASSERT_TRUE(trimmed.value);
    // The last record, the oldest inserted, falls off; the file holds exactly the limit.
    EXPECT_EQ(ids(*trimmed.value), (QList<QUuid>{newest.id, edited.id, records[2].id}));
    EXPECT_EQ(QJsonDocument::fromJson(readFile(historyPath())).array().size(), 3);
}

TEST_F(MacHistoryStoreTest, AFullStoreOfAHundredDropsTheOldest)
{
    QList<MacHistoryRecord> records;
    for (int number = 0; number < 100; ++number)
        records.append(sampleRecord(number));
    MacHistoryStore store(directory());
    // Writing 100 records stores them in the given order, so records[0] is the top; the upsert
    // then pushes it to index 1 and drops records[99].
    ASSERT_TRUE(awaitOutcome(store.write(records)).finished);
    const auto upserted = awaitOutcome(store.upsert(sampleRecord(100)));
    ASSERT_TRUE(upserted.value);
    EXPECT_EQ(upserted.value->size(), 100);
    EXPECT_EQ(upserted.value->at(1).id, records.first().id);
    EXPECT_FALSE(ids(*upserted.value).contains(records.last().id));
}

TEST_F(MacHistoryStoreTest, RemovingDropsEveryCopyAndAnAbsentIdRewritesTheSameList)
{
    MacHistoryStore store(directory());
    const MacHistoryRecord first = sampleRecord(1), second = sampleRecord(2);
    // The list is written with a duplicate of `first`, so removal must drop both copies rather
    // than only the first match.
    ASSERT_TRUE(awaitOutcome(store.write({first, second, first})).finished);
    const auto removed = awaitOutcome(store.remove(first.id));
    ASSERT_TRUE(removed.value);
    EXPECT_EQ(*removed.value, QList<MacHistoryRecord>{second});

    // The file is deleted and written afresh so `before` holds exactly the bytes that write
    // produces for {second}; removing an unknown id must reproduce them byte for byte.
    QFile::remove(historyPath());
    ASSERT_TRUE(awaitOutcome(store.write({second})).finished);
    const QByteArray before = readFile(historyPath());
    const auto unchanged = awaitOutcome(store.remove(QUuid::createUuid()));
    ASSERT_TRUE(unchanged.value);
    EXPECT_EQ(*unchanged.value, QList<MacHistoryRecord>{second});
    EXPECT_EQ(readFile(historyPath()), before);
}

TEST_F(MacHistoryStoreTest, LegacyFileIsCopiedWhenMissingAgainAfterDeletionAndIgnoredOtherwise)
{
    const MacHistoryRecord legacyRecord = sampleRecord(7);
    // The legacy file is written in the store's own encoding, so migration can be checked by
    // comparing bytes.
    writeFile(legacyPath(), MacHistoryRecord::encode({legacyRecord}));
    MacHistoryStore store(directory(), legacyPath());

    // The first load finds no history file and copies the legacy file's bytes unchanged; the
    // legacy file itself stays.
    const auto migrated = awaitOutcome(store.load());
    ASSERT_TRUE(migrated.value) << errorText(migrated.error);
    EXPECT_EQ(*migrated.value, QList<MacHistoryRecord>{legacyRecord});
    EXPECT_TRUE(QFile::exists(legacyPath()));
    EXPECT_EQ(readFile(historyPath()), readFile(legacyPath()));

    // With both present the legacy file is not read.
    const MacHistoryRecord own = sampleRecord(8);
    ASSERT_TRUE(awaitOutcome(store.write({own})).finished);
    EXPECT_EQ(*awaitOutcome(store.load()).value, QList<MacHistoryRecord>{own});

    // A deleted history file comes back from the legacy file at the next upsert.
    QFile::remove(historyPath());
    const auto upserted = awaitOutcome(store.upsert(own));
    ASSERT_TRUE(upserted.value);
    EXPECT_EQ(ids(*upserted.value), (QList<QUuid>{own.id, legacyRecord.id}));
}

TEST_F(MacHistoryStoreTest, WrittenFilesArePrettySortedWithUpperCaseIdsAndWholeSecondUtcDates)
{
    MacHistoryRecord record = sampleRecord(3);
    // QTimeZone(3600) is UTC+1, so 10:30:05.789 local time must be written as 09:30:05Z, with the
    // offset applied and the milliseconds dropped.
    record.createdAt = QDateTime(QDate(2025, 3, 1), QTime(10, 30, 5, 789), QTimeZone(3600));
    MacHistoryStore store(directory());
    const auto upserted = awaitOutcome(store.upsert(record));
    ASSERT_TRUE(upserted.value);

    const QByteArray text = readFile(historyPath());
    const QStringList keyOrder{QStringLiteral("\"createdAt\""), QStringLiteral("\"editedText\""),
                               QStringLiteral("\"id\""),        QStringLiteral("\"options\""),
                               QStringLiteral("\"result\""),    QStringLiteral("\"sourceName\"")};
    // Each key's position must be later than the previous one, which proves the written keys are
    // in sorted order.
    qsizetype previous = -1;
    for (const QString& key : keyOrder) {
        // Top-level keys are indented by eight spaces inside the array.
        const qsizetype at = QString::fromUtf8(text).indexOf(QStringLiteral("\n        ") + key);
        ASSERT_GT(at, previous) << key.toStdString();
        previous = at;
    }
    EXPECT_TRUE(text.contains("\"createdAt\": \"2025-03-01T09:30:05Z\""));
    EXPECT_TRUE(text.contains(historyIdText(record.id).toUtf8()));
    EXPECT_EQ(historyIdText(record.id), historyIdText(record.id).toUpper());
    // "altText" is not a top-level key, so this checks that the nested result object is written
    // too.
    EXPECT_TRUE(text.contains("\"altText\""));

    const auto loaded = awaitOutcome(store.load());
    ASSERT_TRUE(loaded.value);
    // Reading back gives whole-second UTC, and the list that upsert returned equals the reloaded
    // one, so upsert reports the stored form of the date.
    EXPECT_EQ(loaded.value->first().createdAt, QDateTime(QDate(2025, 3, 1), QTime(9, 30, 5), QTimeZone::utc()));
    EXPECT_EQ(*loaded.value, *upserted.value);
}

TEST_F(MacHistoryStoreTest, RecordsNeedEverySixKeysAndAcceptLowerCaseIds)
{
    // Each of the six keys is removed in turn, and every such record must fail to decode.
    const QJsonObject complete = sampleRecord(4).toJson();
    for (const QString& key : complete.keys()) {
        QJsonObject missing = complete;
        missing.remove(key);
        EXPECT_THROW(MacHistoryRecord::fromJson(missing), DecodingError) << key.toStdString();
    }
    QJsonObject lower = complete;
    lower[QStringLiteral("id")] = complete[QStringLiteral("id")].toString().toLower();
    EXPECT_EQ(MacHistoryRecord::fromJson(lower).id, QUuid::fromString(complete[QStringLiteral("id")].toString()));
    // Fractional seconds and a braced id are rejected even though they describe the same instant
    // and UUID.
    QJsonObject fractional = complete;
    fractional[QStringLiteral("createdAt")] = QStringLiteral("2025-03-01T09:30:00.250Z");
    EXPECT_THROW(MacHistoryRecord::fromJson(fractional), DecodingError);
    QJsonObject braced = complete;
    braced[QStringLiteral("id")] = QLatin1Char('{') + complete[QStringLiteral("id")].toString() + QLatin1Char('}');
    EXPECT_THROW(MacHistoryRecord::fromJson(braced), DecodingError);
}

TEST_F(MacHistoryStoreTest, UndecodableFileFailsEveryOperationAndIsLeftUnchanged)
{
    // The three cases are malformed JSON, an object in place of the array, and a record missing
    // its editedText key.
    const QList<QByteArray> broken{
        QByteArray("[{\"id\": \"not json"),
        QByteArray("{\"records\": []}"),
        MacHistoryRecord::encode({sampleRecord(1)}).replace("\"editedText\"", "\"editedTxt\""),
    };
    for (const QByteArray& contents : broken) {
        writeFile(historyPath(), contents);
        MacHistoryStore store(directory());
        EXPECT_TRUE(errorAs<DecodingError>(awaitOutcome(store.load()).error).has_value());
        EXPECT_TRUE(errorAs<DecodingError>(awaitOutcome(store.upsert(sampleRecord(2))).error).has_value());
        EXPECT_TRUE(errorAs<DecodingError>(awaitOutcome(store.remove(QUuid::createUuid())).error).has_value());
        // Load, upsert and remove each fail with DecodingError, and the file keeps its bytes, so a
        // failed upsert or remove never overwrites unreadable history.
        EXPECT_EQ(readFile(historyPath()), contents);
    }
}

// A pipe put in the history file's place would hold the store's thread, and with it the quit,
// for as long as nothing writes into it: every operation fails at once instead.
TEST_F(MacHistoryStoreTest, APipeInPlaceOfTheFileFailsAtOnce)
{
    ASSERT_TRUE(QDir().mkpath(directory()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(historyPath()).constData(), 0600), 0);
    // The plain-call interface is used so the calls can run on a std::async thread; if an open
    // blocked on the FIFO, the 5-second wait would report it instead of hanging the test.
    MacHistoryStore::Files files = MacHistoryStore(directory()).files();
    auto outcome = std::async(std::launch::async, [&] {
        EXPECT_THROW(files.load(), FileSystemError);
        EXPECT_THROW(files.upsert(sampleRecord(1)), FileSystemError);
    });
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the store waits on the pipe";
    outcome.get();
}

TEST_F(MacHistoryStoreTest, UpsertsStartedTogetherLoseNothing)
{
    MacHistoryStore store(directory());
    // Many upserts started together: each read-modify-write is whole, so none is lost.
    std::vector<QCoro::Task<QList<MacHistoryRecord>>> started;
    QList<MacHistoryRecord> records;
    for (int number = 0; number < 20; ++number) {
        records.append(sampleRecord(number));
        // All twenty upserts are started before any is awaited.
        started.push_back(store.upsert(records.last()));
    }
    for (auto& task : started)
        ASSERT_TRUE(awaitOutcome(std::move(task)).value);
    const auto loaded = awaitOutcome(store.load());
    ASSERT_TRUE(loaded.value);
    EXPECT_EQ(loaded.value->size(), 20);
    // Besides the count of 20, the last upsert started is at the top, so the read-modify-writes
    // applied in the order they were started.
    EXPECT_EQ(loaded.value->first().id, records.last().id);
}

}  // namespace
