#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/NormalizedImage.h"
#include "BrisfellCore/VisionEvidence.h"
#include "QuillmoorMac/Providers/OllamaModel.h"
#include "QuillmoorMac/Providers/OllamaWireTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;

// How long each Ollama operation may wait without the server sending anything.
struct OllamaRequestTimeouts {
    std::chrono::milliseconds version{3'000};
    std::chrono::milliseconds tags{3'000};
    std::chrono::milliseconds show{60'000};
    std::chrono::milliseconds generate{600'000};
    std::chrono::milliseconds pull{86'400'000};
};

// The only HTTP client for a local Ollama server. It talks to 127.0.0.1:11434 or [::1]:11434
// and nothing else, follows no redirect, uses no proxy, cache or cookies, and never holds more
// of an answer than its operation's limit. It keeps no state between calls; it belongs to the
// thread that built it, and its operations run there. A stop request aborts the request in
// flight and ends the operation with CancellationError.
class OllamaLocalClient {
public:
    using Timeouts = OllamaRequestTimeouts;

    // The largest answer each operation accepts, in bytes.
    static constexpr qint64 versionBodyLimit = 65'536;
    static constexpr qint64 tagsBodyLimit = 2'097'152;
    static constexpr qint64 showBodyLimit = 1'048'576;
    static constexpr qint64 generateBodyLimit = 4'194'304;
    static constexpr qint64 pullBodyLimit = 1'048'576;
    static constexpr qsizetype modelListLimit = 256;

    // One request as the performer sends it.
    struct Request {
        QUrl url;
        QByteArray method;  // "GET" or "POST"
        QByteArray body;    // JSON, POST only
        std::chrono::milliseconds timeout;
    };

    // "http://127.0.0.1:11434"
    static const QUrl& defaultBaseURL();

    explicit OllamaLocalClient(QUrl baseURL = defaultBaseURL(), Timeouts timeouts = Timeouts());
    ~OllamaLocalClient();
    OllamaLocalClient(const OllamaLocalClient&) = delete;
    OllamaLocalClient& operator=(const OllamaLocalClient&) = delete;

    const QUrl& baseURL() const { return base; }

    // The server's version, or nothing when its answer names none.
    QCoro::Task<std::optional<QString>> fetchVersion(std::stop_token stop = {});
    // The local models the server lists, each confirmed by a show request, sorted by name.
    QCoro::Task<QList<OllamaModel>> listModels(std::stop_token stop = {});
    // A validated description of the image by the named local vision model.
    QCoro::Task<AltTextResult> generateDescription(NormalizedImage image, QString modelName, AltTextOptions options,
                                                   VisionEvidence evidence, std::stop_token stop = {});
    // Asks the server to download the model; returns once it reports success.
    QCoro::Task<void> pullModel(QString modelName, std::stop_token stop = {});
    // The server's description of one model. The name is not checked here; callers do it.
    QCoro::Task<OllamaWire::ShowResponse> showModel(QString modelName, std::stop_token stop = {});

    // The base address with `path` appended; throws LocalModelError invalidLoopbackEndpoint
    // when the base address is not the loopback endpoint.
    QUrl endpointURL(const QString& path) const;

    // Sends one request and returns the body of a 2xx answer. Nothing is sent to an address
    // that is not the loopback endpoint; the transfer is aborted as soon as the body passes
    // `maximumBodyBytes`.
    QCoro::Task<QByteArray> performRequest(Request request, qint64 maximumBodyBytes, std::stop_token stop = {});

    // The body of a generate request: the prompt and the image as JPEG in Base64.
    static QByteArray generateRequestBody(const NormalizedImage& image, const QString& modelName,
                                          const AltTextOptions& options, const VisionEvidence& evidence);

private:
    QCoro::Task<std::optional<QString>> fetchVersionTask(std::stop_token stop);
    QCoro::Task<QList<OllamaModel>> listModelsTask(std::stop_token stop);
    QCoro::Task<AltTextResult> generateDescriptionTask(NormalizedImage image, QString modelName,
                                                       AltTextOptions options, VisionEvidence evidence,
                                                       std::stop_token stop);
    QCoro::Task<void> pullModelTask(QString modelName, std::stop_token stop);
    QCoro::Task<OllamaWire::ShowResponse> showModelTask(QString modelName, std::stop_token stop);
    QCoro::Task<QByteArray> performRequestTask(Request request, qint64 maximumBodyBytes, std::stop_token stop);

    // The base address with the path appended, without the check.
    QUrl appended(const QString& path) const;

    QUrl base;
    Timeouts timeouts;
    std::unique_ptr<QNetworkAccessManager> session;
};
