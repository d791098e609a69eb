/*
 * Encodes the request bodies sent to Ollama and decodes its answers into plain structs. Every
 * decode first goes through topLevelObject, so a body that fails to parse or is not a JSON object
 * throws MalformedBodyError before any field is read. Fields are then read with the JsonReading
 * helpers, optional ones through ifPresent or JsonReading::optionalString.
 */
#include "QuillmoorMac/Providers/OllamaWireTypes.h"

#include "BrisfellCore/DecodingError.h"
#include "BrisfellCore/JsonReading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace OllamaWire {
namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A body that is not JSON at all, or whose top level is not an object. Callers that catch
// DecodingError catch it too.
class MalformedBodyError : public DecodingError {
public:
    // Kind dataCorrupted with an empty path; the parser's detail is kept inside, but
    // errorDescription shows only the fixed sentence.
    explicit MalformedBodyError(QString detail) : DecodingError(Kind::dataCorrupted, QString(), std::move(detail)) {}
    QString errorDescription() const override
    {
        return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
    }
};

QJsonObject topLevelObject(const QByteArray& data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // A truncated body such as {"models": [ fails here, before any key is looked up.
    if (parseError.error != QJsonParseError::NoError)
        throw MalformedBodyError(parseError.errorString());
    // Valid JSON such as [] or "text" still fails, since every response type expects an object.
    if (!document.isObject())
        throw MalformedBodyError(QStringLiteral("the top level is not an object"));
    return document.object();
}

// Optional keys: missing or null give nothing, any other value goes through the strict reader.
template <typename Read>
auto ifPresent(const QJsonObject& object, const QString& key, Read read) -> std::optional<decltype(read(object, key))>
{
    const QJsonValue value = object.value(key);
    // A missing key and "key": null both give nullopt; only a present non-null value reaches
    // `read`, which may then throw on a wrong type.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return read(object, key);
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    return JsonReading::optionalString(object, key);
}

std::optional<QStringList> optionalStrings(const QJsonObject& object, const QString& key)
{
    // Missing or null gives nullopt; any other value goes to requireStringArray.
    return ifPresent(object, key, JsonReading::requireStringArray);
}

}  // namespace

QByteArray ShowRequest::encoded() const
{
    return compact({{QStringLiteral("model"), model}});
}

QByteArray GenerateRequest::encoded() const
{
    // temperature and num_predict sit in a nested options object; the defaults give
    // {"temperature":0.15,"num_predict":320}.
    const QJsonObject wireOptions{{QStringLiteral("temperature"), options.temperature},
                                  {QStringLiteral("num_predict"), options.numPredict}};
    // Every field is written, stream and think included even when false, so the body states them
    // rather than leaving them unset.
    return compact({{QStringLiteral("model"), model},
                    {QStringLiteral("prompt"), prompt},
                    {QStringLiteral("images"), QJsonArray::fromStringList(images)},
                    {QStringLiteral("stream"), stream},
                    {QStringLiteral("think"), think},
                    {QStringLiteral("keep_alive"), keepAlive},
                    {QStringLiteral("options"), wireOptions}});
}

QByteArray PullRequest::encoded() const
{
    return compact({{QStringLiteral("model"), model}, {QStringLiteral("stream"), stream}});
}

VersionResponse VersionResponse::decode(const QByteArray& data)
{
    const QJsonObject object = topLevelObject(data);
    return {optionalString(object, QStringLiteral("version"))};
}

TagsResponse TagsResponse::decode(const QByteArray& data)
{
    const QJsonObject object = topLevelObject(data);
    const QString modelsKey = QStringLiteral("models");
    TagsResponse tags;
    // requireArray throws when "models" is missing, so an answer without the key is an error,
    // while "models": [] gives an empty list.
    for (const QJsonValue& element : JsonReading::requireArray(object, modelsKey)) {
        // Each element must be an object; one bad entry throws and discards the whole list.
        const QJsonObject entry = JsonReading::asObject(element, modelsKey);
        WireModel model;
        model.name = JsonReading::requireString(entry, QStringLiteral("name"));
        model.size = ifPresent(entry, QStringLiteral("size"), JsonReading::requireInteger);
        // details, when present and not null, must be an object; each of its two keys is optional.
        model.details = ifPresent(entry, QStringLiteral("details"), [](const QJsonObject& owner, const QString& key) {
            const QJsonObject details = JsonReading::requireObject(owner, key);
            return WireModel::Details{optionalString(details, QStringLiteral("parameter_size")),
                                      optionalString(details, QStringLiteral("quantization_level"))};
        });
        model.capabilities = optionalStrings(entry, QStringLiteral("capabilities"));
        model.remoteModel = optionalString(entry, QStringLiteral("remote_model"));
        model.remoteHost = optionalString(entry, QStringLiteral("remote_host"));
        tags.models.append(std::move(model));
    }
    return tags;
}

ShowResponse ShowResponse::decode(const QByteArray& data)
{
    const QJsonObject object = topLevelObject(data);
    return {optionalStrings(object, QStringLiteral("capabilities")),
            optionalString(object, QStringLiteral("remote_model")),
            optionalString(object, QStringLiteral("remote_host"))};
}

GenerateResponse GenerateResponse::decode(const QByteArray& data)
{
    const QJsonObject object = topLevelObject(data);
    // An answer may carry response, error or both; decoding keeps all four fields and leaves the
    // choice to the caller.
    return {optionalString(object, QStringLiteral("response")), optionalString(object, QStringLiteral("error")),
            optionalString(object, QStringLiteral("remote_model")),
            optionalString(object, QStringLiteral("remote_host"))};
}

PullResponse PullResponse::decode(const QByteArray& data)
{
    const QJsonObject object = topLevelObject(data);
    return {optionalString(object, QStringLiteral("status")), optionalString(object, QStringLiteral("error"))};
}

ErrorResponse ErrorResponse::decode(const QByteArray& data)
{
    // An object without "error" gives nullopt; a body that is not an object still throws.
    return {optionalString(topLevelObject(data), QStringLiteral("error"))};
}

}  // namespace OllamaWire
