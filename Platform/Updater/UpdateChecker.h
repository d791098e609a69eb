#pragma once

#include "Platform/Updater/UpdateFeed.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QVersionNumber>

#include <optional>

// The answer of one check: a newer signed release, or none when this version is current.
struct UpdateCheckResult {
    QVersionNumber currentVersion;
    std::optional<UpdateFeedItem> newerRelease;
};

// Reads the release feed over HTTPS and compares its newest signed release with this version.
// Plain HTTP, redirects to plain HTTP and feeds over 1 MB are refused before anything is parsed.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        QUrl feedURL;
        QByteArray publicKey;  // 32 bytes
        QVersionNumber currentVersion;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    };

    explicit UpdateChecker(Configuration configuration, QObject* parent = nullptr);

    const Configuration& configuration() const { return config; }
    bool isConfigured() const;

    // Throws UpdateFeedError.
    QCoro::Task<UpdateCheckResult> check();

private:
    QCoro::Task<QByteArray> download();

    Configuration config;
    QNetworkAccessManager network;
};
