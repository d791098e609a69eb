#pragma once

#include "Platform/ModelHub/HubCache.h"
#include "Platform/ModelHub/RepositoryID.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

class QNetworkAccessManager;

namespace ModelHub {

// Receives the downloaded share of a snapshot's bytes, from 0 to 1.
using SnapshotProgress = std::function<void(double fraction)>;

// The session's limits: the resource time-out bounds a whole transfer, the request time-out a
// silence within it (no bytes arriving, headers or body). Either ends in HubError::timedOut.
struct HubTimeouts {
    std::chrono::milliseconds resource = std::chrono::hours(24);
    std::chrono::milliseconds request = std::chrono::seconds(60);
};

// An anonymous client of the model hub: no token, no user agent of its own, no cookies, no
// cache. It lives on the thread that creates it (the main thread), which runs its transfers and
// its progress callbacks.
class HubClient {
public:
    static QUrl defaultEndpoint();

    // `extraTrustAnchors` are accepted besides the system's certificate authorities.
    explicit HubClient(HubCache cache, QUrl endpoint = defaultEndpoint(), QList<QSslCertificate> extraTrustAnchors = {},
                       HubTimeouts timeouts = {});
    ~HubClient();

    const HubCache& cache() const { return hubCache; }
    QUrl endpoint() const { return hubEndpoint; }

    // Downloads every file of the repository at `revision` into the cache, at most
    // `maxConcurrentFiles` at a time, and returns the snapshot folder. Files already in the cache
    // are kept; partial files are resumed. Throws HubError, or CancellationError once `stop` is
    // requested (every transfer stops; finished and partial files stay for the next try).
    QCoro::Task<QString> downloadSnapshot(const RepositoryID& repository, const QString& revision,
                                          int maxConcurrentFiles, SnapshotProgress progress, std::stop_token stop);

private:
    QNetworkRequest makeRequest(const QUrl& url) const;
    QUrl apiURL(const RepositoryID& repository, const QString& revision) const;
    QUrl resolveURL(const RepositoryID& repository, const QString& commit, const QString& path) const;
    QCoro::Task<QByteArray> fetchRepositoryInfo(QUrl url, std::stop_token stop);
    QCoro::Task<QString> download(RepositoryID repository, QString revision, int maxConcurrentFiles,
                                  SnapshotProgress progress, std::stop_token stop);

    HubCache hubCache;
    QUrl hubEndpoint;
    QList<QSslCertificate> trustAnchors;
    HubTimeouts limits;
    std::unique_ptr<QNetworkAccessManager> manager;
};

}  // namespace ModelHub
