#pragma once

#include "Platform/ModelHub/RepositoryID.h"

#include <QString>

#include <optional>

namespace ModelHub {

// The hub's own cache layout under one root folder, so the hub's client reads what we write:
//   models--{namespace}--{name}/blobs/{etag}              file contents, named by their ETag
//   models--{namespace}--{name}/blobs/{etag}.incomplete   a transfer in progress
//   models--{namespace}--{name}/snapshots/{commit}/{path}  relative symbolic links into blobs/
//   models--{namespace}--{name}/refs/{revision}           the commit a revision names
class HubCache {
public:
    explicit HubCache(QString rootDirectory);

    QString rootDirectory() const { return root; }
    QString repositoryDirectory(const RepositoryID& repository) const;
    QString blobPath(const RepositoryID& repository, const QString& blobName) const;
    QString incompleteBlobPath(const RepositoryID& repository, const QString& blobName) const;
    QString snapshotPath(const RepositoryID& repository, const QString& commit) const;

    // The snapshot folder of a revision: the commit its ref names, else the revision itself when
    // it is a commit hash. None when neither gives a commit or the folder does not exist.
    std::optional<QString> snapshotDirectory(const RepositoryID& repository, const QString& revision) const;

    // Records which commit a revision names. Throws HubError (fileSystem).
    void writeRef(const RepositoryID& repository, const QString& revision, const QString& commit) const;
    // Points snapshots/{commit}/{relativePath} at blobs/{blobName} by a relative link, replacing
    // what stood there. Throws HubError (fileSystem).
    void linkSnapshotFile(const RepositoryID& repository, const QString& commit, const QString& relativePath,
                          const QString& blobName) const;

    // A repository path that stays inside the folder it is joined to: not absolute, no empty,
    // "." or ".." segments, no NUL.
    static bool isSafeRelativePath(const QString& path);
    // 40 lower-case hexadecimal digits.
    static bool isCommitHash(const QString& text);
    // A blob name as the hub gives it: a git object id (40) or a SHA-256 (64) in lower-case hex.
    static bool isBlobName(const QString& text);

private:
    QString root;
};

}  // namespace ModelHub
