#pragma once

#include <QByteArray>
#include <QUrl>

#include <variant>

// Where a job's image lives: a file the user chose (only the location is kept) or image bytes
// pasted from the clipboard, held in memory exactly as they came.
class JobImageSource {
public:
    static JobImageSource file(const QUrl& url) { return JobImageSource(url); }
    static JobImageSource memory(const QByteArray& data) { return JobImageSource(data); }

    bool isFile() const { return std::holds_alternative<QUrl>(payload); }
    bool isMemory() const { return std::holds_alternative<QByteArray>(payload); }
    QUrl url() const { return isFile() ? std::get<QUrl>(payload) : QUrl(); }
    QByteArray data() const { return isMemory() ? std::get<QByteArray>(payload) : QByteArray(); }

    bool operator==(const JobImageSource&) const = default;

private:
    explicit JobImageSource(std::variant<QUrl, QByteArray> payload) : payload(std::move(payload)) {}

    std::variant<QUrl, QByteArray> payload;
};
