#pragma once

#include "Platform/Vision/AreaAverage.h"
#include "Platform/Vision/VisionAnalysisError.h"
#include "Platform/Vision/VisionAnalyzer.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <functional>
#include <stop_token>

// An analyser that answers with scripted observations, for the cases real images cannot
// produce on demand (a classifier, animals, fifteen faces, failing calls). The area average
// is the real one, so colours come from the image.
class ScriptedVisionAnalyzer : public VisionAnalyzer {
public:
    ThermalState thermal = ThermalState::nominal;
    QHash<VisionRequestKind, VisionObservations> observations;
    // Requests of these kinds fail: they hold no results and their call throws.
    QSet<VisionRequestKind> failingKinds;
    // A call with more than one request throws after filling the requests.
    bool combinedCallFails = false;
    // Runs at the start of every perform call (to block, count or check threads).
    std::function<void()> onPerform;
    // The same, given the call's stop token (to block until a stop, or to throw).
    std::function<void(const std::stop_token&)> onPerformWithStop;

    struct Call {
        QList<VisionRequestKind> kinds;
        QList<bool> languageCorrection;
        QThread* thread = nullptr;
    };

    QList<Call> calls() const
    {
        QMutexLocker lock(&mutex);
        return recordedCalls;
    }
    QList<QRect> measuredExtents() const
    {
        QMutexLocker lock(&mutex);
        return recordedExtents;
    }

    ThermalState thermalState() const override { return thermal; }

    void perform(const QImage&, VisionRequestList& requests, std::stop_token stop = {}) const override
    {
        if (onPerform)
            onPerform();
        if (onPerformWithStop)
            onPerformWithStop(stop);
        Call call;
        call.thread = QThread::currentThread();
        bool failed = combinedCallFails && requests.size() > 1;
        for (VisionRequest& request : requests) {
            call.kinds.append(request.kind);
            call.languageCorrection.append(request.usesLanguageCorrection);
            if (failingKinds.contains(request.kind)) {
                request.results.reset();
                failed = true;
            } else {
                request.results = observations.value(request.kind);
            }
        }
        {
            QMutexLocker lock(&mutex);
            recordedCalls.append(call);
        }
        if (failed)
            throw VisionAnalysisError("scripted failure");
    }

    std::optional<AveragePixel> areaAverage(const QImage& image, const QRect& extent) const override
    {
        {
            QMutexLocker lock(&mutex);
            recordedExtents.append(extent);
        }
        return AreaAverage::measure(image, extent);
    }

private:
    mutable QMutex mutex;
    mutable QList<Call> recordedCalls;
    mutable QList<QRect> recordedExtents;
};
