#pragma once

#include <QString>

#include <optional>

namespace ModelHub {

// A model repository on the hub: "namespace/name".
class RepositoryID {
public:
    // The id when it follows the hub's rules (ASCII letters, digits, "_", "-" and "."; each part
    // starting and ending with a letter or digit; no "--" or ".."; at most 96 characters), else none.
    static std::optional<RepositoryID> parse(const QString& text);

    QString namespaceName() const { return owner; }
    QString name() const { return repository; }
    QString id() const { return owner + u'/' + repository; }
    // The repository's folder in the cache: "models--{namespace}--{name}".
    QString cacheFolderName() const;

    bool operator==(const RepositoryID&) const = default;

private:
    RepositoryID(QString owner, QString repository) : owner(std::move(owner)), repository(std::move(repository)) {}

    QString owner;
    QString repository;
};

}  // namespace ModelHub
