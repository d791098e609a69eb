#include "QuillmoorMac/Workspace/ImageProbe.h"

#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/ImageNormalizer.h"

#include <QFile>
#include <QImageReader>

#include <libheif/heif.h>
#include <sys/stat.h>

#include <memory>

namespace {

// HEIF and AVIF have no Qt reader here; libheif reads their size from the container alone.
QSize heifDimensions(const QString& path)
{
    const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
    if (!context || heif_context_read_from_file(context.get(), QFile::encodeName(path).constData(), nullptr).code !=
                        heif_error_Ok)
        return QSize();
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return QSize();
    const std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle,
                                                                                       &heif_image_handle_release);
    return QSize(heif_image_handle_get_ispe_width(handle.get()), heif_image_handle_get_ispe_height(handle.get()));
}

}  // namespace

QSizeF readImageDimensions(const QUrl& url)
{
    const QString path = url.toLocalFile();
    struct stat info {};
    // A size that cannot be read skips the check; the reader below decides.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && qint64(info.st_size) > ImageNormalizer::sizeLimit)
        throw BrisfellPipelineError::imageTooLarge(qint64(info.st_size));

    QSize size;
    {
        QImageReader reader(path);
        reader.setAutoTransform(false);
        if (reader.canRead())
            size = reader.size();
    }
    if (!size.isValid() || size.isEmpty())
        size = heifDimensions(path);
    if (size.width() <= 0 || size.height() <= 0)
        throw BrisfellPipelineError(BrisfellPipelineError::Case::imageUnreadable);
    return QSizeF(size);
}
