#include "BrisfellCore/RegularFile.h"

#include "BrisfellCore/BrisfellPipelineError.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

// A file opened within the limit may grow before, or while, it is read: what is read never
// passes the limit, whether the file is read whole or from where a reader left it.
TEST(RegularFile, AnOpenedFileIsReadOnlyUpToTheLimitWhateverItGrewTo)
{
    constexpr qint64 limit = 4096;
    struct Row {
        const char* name;
        qint64 startingAt;   // where the reading starts, as after a reader's look at the head
        qint64 grownTo;      // the file's size once opened; 0 leaves it as it was
        qint64 expectedBytes;  // -1: refused as too large
    };
    const Row rows[] = {
        {"unchanged, from the start", 0, 0, 3000},
        {"unchanged, after the head", 64, 0, 3000 - 64},
        {"grown to the limit", 0, limit, limit},
        {"grown one byte past the limit", 0, limit + 1, -1},
        {"grown far past the limit, after the head", 64, 1LL << 36, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir root;
        const QString path = root.filePath(QStringLiteral("photo.heic"));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(3000, 'h'));
        }
        const int descriptor = RegularFile::openImage(path, limit);
        ASSERT_GE(descriptor, 0);
        QFile opened;
        ASSERT_TRUE(opened.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        if (row.grownTo > 0) {
            ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(row.grownTo)), 0);
        }
        ASSERT_TRUE(opened.seek(row.startingAt));
        if (row.expectedBytes < 0) {
            EXPECT_THROW(RegularFile::readOpened(opened, path, limit), BrisfellPipelineError);
        } else {
            EXPECT_EQ(RegularFile::readOpened(opened, path, limit).size(), row.expectedBytes);
        }
    }
}
