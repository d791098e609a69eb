#pragma once

#include <QImage>
#include <QString>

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

// Real photographs with annotated faces, installed with dlib by scripts/install-deps.
inline QString dlibFacePhoto(const QString& name)
{
    return QStringLiteral("/usr/share/doc/libdlib19.1/examples/faces/") + name;
}

}
