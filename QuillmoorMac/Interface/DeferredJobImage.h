#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class DescribeJob;

// A job's image as a bounded thumbnail: the "photo" placeholder at once, the thumbnail decoded on
// the thread pool and swapped in when ready. A decode still running when the view goes away, or
// when it is given another job, finishes off the main thread and its result is dropped.
class DeferredJobImage : public QWidget {
    Q_OBJECT
public:
    enum class ContentMode { fit, fill };

    DeferredJobImage(double maximumPixelSize, ContentMode contentMode, QWidget* parent = nullptr);
    ~DeferredJobImage() override;

    // Shows this job's image; the load is keyed by the job's id and starts again when it changes.
    void setJob(const DescribeJob* job);

    double maximumPixelSize() const { return maximumPixelSizeValue; }
    ContentMode contentMode() const { return contentModeValue; }
    // The loaded thumbnail; null until a load succeeds, never cleared afterwards.
    const QImage& image() const { return loaded; }

signals:
    void thumbnailLoaded();

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    void load(QUuid key, std::function<std::optional<QImage>()> decode);

    double maximumPixelSizeValue;
    ContentMode contentModeValue;
    std::optional<QUuid> loadedKey;
    QImage loaded;
    QFutureWatcher<std::optional<QImage>>* pending = nullptr;
};
