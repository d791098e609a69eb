#include "BrisfellCore/ImageNormalizer.h"
#include "QuillmoorMac/Interface/ThumbnailDecoder.h"
#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A landscape picture whose left half is red and right half blue, saved with a stored orientation.
QByteArray jpeg(QSize size, QImageIOHandler::Transformations transformation = QImageIOHandler::TransformationNone)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width() / 2; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setTransformation(transformation);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

}  // namespace

TEST(ThumbnailDecoder, BoundsTheLongestSideForEachCaller)
{
    const QByteArray photo = jpeg(QSize(4000, 3000));
    EXPECT_EQ(ThumbnailDecoder::thumbnail(photo, 96)->size(), QSize(96, 72));
    EXPECT_EQ(ThumbnailDecoder::thumbnail(photo, 1600)->size(), QSize(1600, 1200));
    // A small image is never enlarged.
    EXPECT_EQ(ThumbnailDecoder::thumbnail(jpeg(QSize(40, 30)), 96)->size(), QSize(40, 30));
}

TEST(ThumbnailDecoder, AppliesTheStoredOrientation)
{
    // Stored 400 x 300 with a quarter turn clockwise: shown upright as 300 x 400, red on top.
    QTemporaryDir dir;
    const QString path = dir.filePath("rotated.jpg");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(jpeg(QSize(400, 300), QImageIOHandler::TransformationRotate90));
    file.close();
    const std::optional<QImage> thumbnail = ThumbnailDecoder::thumbnail(QUrl::fromLocalFile(path), 96);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(72, 96));
    EXPECT_GT(qRed(thumbnail->pixel(36, 10)), 200);
    EXPECT_GT(qBlue(thumbnail->pixel(36, 85)), 200);
}

TEST(ThumbnailDecoder, UnreadableSourcesGiveNothing)
{
    QTemporaryDir dir;
    EXPECT_FALSE(ThumbnailDecoder::thumbnail(QUrl::fromLocalFile(dir.filePath("missing.png")), 96));
    EXPECT_FALSE(ThumbnailDecoder::thumbnail(QByteArray("not an image at all"), 96));
    EXPECT_FALSE(ThumbnailDecoder::thumbnail(jpeg(QSize(64, 64)).left(40), 96));
    EXPECT_FALSE(ThumbnailDecoder::thumbnail(QUrl(QStringLiteral("https://example.com/a.png")), 96));
}

// The job's file may have been swapped since import for a pipe (whose plain open waits for a
// writer for ever), a folder or a huge sparse file: each gives nothing at once, on the
// workspace's own threads, which are idle again right after.
TEST(ThumbnailDecoder, AFileSwappedSinceImportGivesNothingPromptly)
{
    QTemporaryDir dir;
    const QString pipe = dir.filePath("pipe.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = dir.filePath("folder.png");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString sparse = dir.filePath("sparse.jpg");
    {
        QFile file(sparse);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(jpeg(QSize(64, 48)));
        ASSERT_TRUE(file.resize(ImageNormalizer::sizeLimit + 1));
    }
    for (const QString& path : {pipe, folder, sparse}) {
        SCOPED_TRACE(path.toStdString());
        QFuture<std::optional<QImage>> decoded = QtConcurrent::run(
            &BackgroundWork::workspacePool(), [url = QUrl::fromLocalFile(path)] { return ThumbnailDecoder::thumbnail(url, 96); });
        QElapsedTimer waited;
        waited.start();
        while (!decoded.isFinished() && waited.elapsed() < 1000)
            QThread::msleep(5);
        ASSERT_TRUE(decoded.isFinished()) << "the decode still waits";
        EXPECT_FALSE(decoded.result().has_value());
        while (BackgroundWork::workspacePool().activeThreadCount() > 0 && waited.elapsed() < 1000)
            QThread::msleep(5);
        EXPECT_EQ(BackgroundWork::workspacePool().activeThreadCount(), 0);
    }
}
