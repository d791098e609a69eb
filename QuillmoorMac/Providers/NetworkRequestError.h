#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QNetworkReply>
#include <QString>

// A transport failure of a loopback request that is not one of the "server unreachable" kinds,
// passed on with the network layer's own description.
class NetworkRequestError : public LocalizedError {
public:
    NetworkRequestError(QNetworkReply::NetworkError code, QString description)
        : errorCode(code), text(std::move(description)) {}

    QNetworkReply::NetworkError code() const { return errorCode; }
    QString errorDescription() const override { return text; }

private:
    QNetworkReply::NetworkError errorCode;
    QString text;
};
