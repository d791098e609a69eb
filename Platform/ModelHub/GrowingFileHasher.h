#pragma once

#include <QFuture>
#include <QString>

#include <memory>

namespace ModelHub {

// Computes the SHA-256 of a file while it is being written, on a thread of its own, by reading
// back what the writer reports as written. The writer's thread never hashes, and nothing is
// held in memory beyond one read buffer.
class GrowingFileHasher {
public:
    explicit GrowingFileHasher(const QString& path);
    ~GrowingFileHasher();  // stops reading and waits for the thread

    GrowingFileHasher(const GrowingFileHasher&) = delete;
    GrowingFileHasher& operator=(const GrowingFileHasher&) = delete;

    // The file now holds this many bytes.
    void advance(qint64 bytesWritten);
    // The lower-case hex digest of the first `finalSize` bytes, once they are read. The future
    // holds a HubError (fileSystem) when the file cannot be read back.
    QFuture<QString> finish(qint64 finalSize);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace ModelHub
