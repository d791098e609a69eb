#pragma once

#include <QList>
#include <QString>
#include <QUrl>

// One downloadable native vision-language model of the built-in catalog.
struct MLXCatalogModel {
    QString id;        // hub repository id, "organisation/name"
    QString revision;  // pinned commit, 40 hexadecimal digits
    QString displayName;
    QString summary;
    qint64 byteCount = 0;  // the whole download
    QString weightFileName;
    qint64 weightByteCount = 0;  // the exact size that proves a complete install
    QString licenseName;
    QUrl licenseURL;

    bool operator==(const MLXCatalogModel&) const = default;

    // The two rows, in order of preference; the first is the default.
    static const QList<MLXCatalogModel>& catalog();
    static const QString& defaultModelID();
    // The row with that id, or nothing.
    static const MLXCatalogModel* find(const QString& id);
};
