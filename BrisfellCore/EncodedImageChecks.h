#pragma once

#include <QByteArray>

// Cheap checks that encoded image bytes are whole, before their metadata is rewritten:
// a metadata writer copies a cut-off file without complaint.
namespace EncodedImageChecks {

// The scan ends with its end-of-image marker.
bool jpegIsComplete(const QByteArray& bytes);
// The chunks run up to IEND.
bool pngIsComplete(const QByteArray& bytes);
// The RIFF container is as long as its header says.
bool webpIsComplete(const QByteArray& bytes);
// The number of image file directories in the main chain (pages).
int tiffDirectoryCount(const QByteArray& bytes);

// Qt decodes the first frame (at reduced size where the decoder allows it). An empty
// format name lets Qt recognise the format from the data.
bool decodes(const QByteArray& bytes, const QByteArray& format = QByteArray());

}  // namespace EncodedImageChecks
