#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

namespace ModelHub {

// A failed hub download. The sentence names the file or address involved, so a user reading
// "Download failed: …" learns what went wrong.
class HubError : public LocalizedError {
public:
    enum class Kind {
        network,           // the transfer failed; the message is the network layer's own
        httpStatus,        // the hub answered with a status other than success
        invalidResponse,   // the file list could not be understood
        unsafeFileName,    // a listed file would land outside the snapshot folder
        insecureRedirect,  // a redirect pointed somewhere other than an HTTPS address
        malformedRedirect, // a redirect's address does not parse or names no host
        sizeMismatch,      // a finished file does not have the listed size
        checksumMismatch,  // a finished file does not have the listed SHA-256
        fileSystem,        // the cache could not be written
        timedOut,          // a transfer outlived the resource time-out
    };

    static HubError network(const QString& file, const QString& message);
    static HubError httpStatus(const QString& file, int status);
    static HubError invalidResponse(const QString& detail);
    static HubError unsafeFileName(const QString& name);
    static HubError insecureRedirect(const QString& address);
    static HubError malformedRedirect(const QString& address);
    static HubError sizeMismatch(const QString& file, qint64 expected, qint64 received);
    static HubError checksumMismatch(const QString& file);
    static HubError fileSystem(const QString& path, const QString& message);
    static HubError timedOut(const QString& file);

    Kind kind() const { return errorKind; }
    QString errorDescription() const override { return sentence; }
    bool operator==(const HubError& other) const { return errorKind == other.errorKind && sentence == other.sentence; }

private:
    HubError(Kind kind, QString sentence) : errorKind(kind), sentence(std::move(sentence)) {}

    Kind errorKind;
    QString sentence;
};

}  // namespace ModelHub
