#pragma once

#include "Platform/ModelHub/HubCache.h"
#include "QuillmoorMac/Providers/MLXCatalogModel.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// A model shaped like a catalog row that the catalog does not hold, for tests that serve or lay
// out its files themselves.
inline MLXCatalogModel testModel(const QString& id, const QString& revision, qint64 weightByteCount = 4096)
{
    MLXCatalogModel model;
    model.id = id;
    model.revision = revision;
    model.displayName = QStringLiteral("Test model");
    model.summary = QStringLiteral("For tests.");
    model.byteCount = weightByteCount + 64;
    model.weightFileName = QStringLiteral("model.safetensors");
    model.weightByteCount = weightByteCount;
    model.licenseName = QStringLiteral("Apache 2.0");
    return model;
}

// The snapshot folder of a catalog row in a hub cache rooted at `storage`.
inline QString snapshotFolder(const QString& storage, const MLXCatalogModel& model)
{
    const ModelHub::HubCache cache(storage);
    return cache.snapshotPath(*ModelHub::RepositoryID::parse(model.id), model.revision);
}

inline bool writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// Lays out a snapshot the way a finished download leaves it: the key files, the completion
// marker holding the pinned revision, and a weight file of the catalog's size. The weight file
// is sparse, so a catalog-sized one costs nothing.
inline QString installSnapshot(const QString& storage, const MLXCatalogModel& model)
{
    const QString folder = snapshotFolder(storage, model);
    writeFile(folder + QStringLiteral("/config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    QFile weights(folder + u'/' + model.weightFileName);
    weights.open(QIODevice::WriteOnly);
    weights.resize(model.weightByteCount);
    weights.close();
    writeFile(folder + QStringLiteral("/.alt-text-model-complete"), model.revision.toUtf8());
    return folder;
}
