#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace ModelHub {

// One file of a repository at a commit, as the hub lists it.
struct RepositoryFile {
    QString path;                   // relative to the snapshot folder; checked to stay inside it
    qint64 size = 0;                // bytes of the file itself (for large files, not of their pointer)
    QString blobName;               // the file's ETag: its SHA-256 for large files, else its git object id
    std::optional<QString> sha256;  // hex digest, where the hub gives one
};

// The answer of GET /api/models/{repo}/revision/{revision}?blobs=true.
struct RepositoryInfo {
    QString commit;
    std::vector<RepositoryFile> files;

    // Throws HubError: unsafeFileName for a path that would leave the snapshot folder,
    // invalidResponse for anything else that is missing or malformed.
    static RepositoryInfo parse(const QByteArray& json);
};

}  // namespace ModelHub
