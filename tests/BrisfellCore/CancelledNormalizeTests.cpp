/*
 * Checks that a token stopped before the call makes ImageNormalizer::normalize throw
 * CancellationError for each source kind, a file URL, PNG bytes and a QImage, while an empty token
 * decodes the same source.
 */
#include "BrisfellCore/ImageNormalizer.h"
#include "Platform/Foundation/CancellationError.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <stop_token>

namespace {

TEST(CancelledNormalize, AStoppedTokenEndsEverySourceKind)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("flat.png"));
    ASSERT_TRUE(image.save(path));

    std::stop_source source;
    source.request_stop();
    const ImageNormalizer::Source sources[] = {ImageNormalizer::Source::url(QUrl::fromLocalFile(path)),
                                               ImageNormalizer::Source::data(png),
                                               ImageNormalizer::Source::cgImage(image)};
    for (const ImageNormalizer::Source& kind : sources) {
        // Each round pairs the stopped and the empty token on one source, so a throw can only come
        // from the token.
        EXPECT_THROW(ImageNormalizer::normalize(kind, source.get_token()), CancellationError);
        EXPECT_NO_THROW(ImageNormalizer::normalize(kind, {}));
    }
}

}  // namespace
