#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The JSON bodies exchanged with the local Ollama server. Requests are written compactly with
// every field; responses are read strictly: a listed key of the wrong JSON type, or a missing
// required key, throws DecodingError; unknown keys are ignored at every level; null counts as
// absent for optional keys.
namespace OllamaWire {

struct ShowRequest {
    QString model;
    QByteArray encoded() const;
};

struct GenerateRequest {
    struct Options {
        double temperature = 0.15;
        qint64 numPredict = 320;  // "num_predict"
    };

    QString model;
    QString prompt;
    QStringList images;  // Base64, standard alphabet with padding
    bool stream = false;
    bool think = false;
    QString keepAlive = QStringLiteral("10m");  // "keep_alive"
    Options options;

    QByteArray encoded() const;
};

struct PullRequest {
    QString model;
    bool stream = false;
    QByteArray encoded() const;
};

struct VersionResponse {
    std::optional<QString> version;
    static VersionResponse decode(const QByteArray& data);
};

struct TagsResponse {
    struct WireModel {
        struct Details {
            std::optional<QString> parameterSize;      // "parameter_size"
            std::optional<QString> quantizationLevel;  // "quantization_level"
        };

        QString name;
        std::optional<qint64> size;
        std::optional<Details> details;
        std::optional<QStringList> capabilities;
        std::optional<QString> remoteModel;  // "remote_model"
        std::optional<QString> remoteHost;   // "remote_host"
    };

    QList<WireModel> models;
    static TagsResponse decode(const QByteArray& data);
};

struct ShowResponse {
    std::optional<QStringList> capabilities;
    std::optional<QString> remoteModel;
    std::optional<QString> remoteHost;
    static ShowResponse decode(const QByteArray& data);
};

struct GenerateResponse {
    std::optional<QString> response;
    std::optional<QString> error;
    std::optional<QString> remoteModel;
    std::optional<QString> remoteHost;
    static GenerateResponse decode(const QByteArray& data);
};

struct PullResponse {
    std::optional<QString> status;
    std::optional<QString> error;
    static PullResponse decode(const QByteArray& data);
};

struct ErrorResponse {
    std::optional<QString> error;
    static ErrorResponse decode(const QByteArray& data);
};

}  // namespace OllamaWire
