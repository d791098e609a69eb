#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTransform>

// Images for the analysis tests, in the form evidence gathering hands to the analyser.
namespace VisionTestImages {

inline QImage analysisForm(const QImage& image)
{
    return image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

inline QImage fixture(const QString& name)
{
    return analysisForm(QImage(QStringLiteral(QUILLMOOR_FIXTURES_DIR "/") + name));
}

// The image turned clockwise by the angle about its centre, on a white canvas that holds all
// of it, as a page lies on a scanner.
inline QImage turned(const QImage& image, double degrees)
{
    const QTransform turn = QTransform().rotate(degrees);
    const QRect bounds = turn.mapRect(QRectF(image.rect())).toAlignedRect();
    QImage canvas(bounds.size(), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(-bounds.topLeft());
    painter.setTransform(turn, true);
    painter.drawImage(0, 0, image);
    painter.end();
    return analysisForm(canvas);
}

// Real photographs with annotated faces, installed with dlib by scripts/install-deps.
inline QString dlibFacePhotoPath(const QString& name)
{
    return QStringLiteral("/usr/share/doc/libdlib19.1/examples/faces/") + name;
}

inline QImage dlibFacePhoto(const QString& name)
{
    return analysisForm(QImage(dlibFacePhotoPath(name)));
}

// Three people (faces annotated in dlib's testing.xml) at twice their size, with the
// QUILLMOOR 42 sign hung below them.
inline QImage photographWithSign()
{
    const QImage photo(dlibFacePhotoPath(QStringLiteral("2008_002506.jpg")));
    if (photo.isNull())
        return {};
    QImage canvas = photo.scaled(photo.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_RGB32);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(40, 560, 400, 150), QImage(QStringLiteral(QUILLMOOR_FIXTURES_DIR "/sign-quillmoor.png")));
    painter.end();
    return analysisForm(canvas);
}

// A box in normalised lower-left coordinates, as pixels counted from the top-left corner.
inline QRectF topLeftPixels(const QRectF& box, QSize size)
{
    return QRectF(box.x() * size.width(), (1.0 - box.y() - box.height()) * size.height(),
                  box.width() * size.width(), box.height() * size.height());
}

inline double overlap(const QRectF& a, const QRectF& b)
{
    const QRectF shared = a.intersected(b);
    const double sharedArea = shared.width() * shared.height();
    return sharedArea / (a.width() * a.height() + b.width() * b.height() - sharedArea);
}

}
