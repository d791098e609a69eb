#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// One redirect a request passes through before the hub answers it.
enum class FakeRedirect {
    relative,  // a Location without scheme and host: the next hop stays on the same server
    https,     // to the content host
    http,      // to the plain hub
    loop,      // to its own address, again and again
};

// One file of the fake repository. A large file is listed with its SHA-256 and served, like
// the hub's large files, by a redirect to the content host.
struct FakeRepositoryFile {
    QString path;
    QByteArray contents;
    bool large = false;
};

// A loopback model hub serving one repository at one commit: the file list, the resolve
// addresses and, over TLS with a certificate made for this run, the content host behind the
// large files' redirects. Knobs make it misbehave the ways a real network does.
class FakeHub {
public:
    FakeHub(QString repositoryID, QString commit, std::vector<FakeRepositoryFile> files);
    ~FakeHub();

    QUrl endpoint() const;                        // http://127.0.0.1:{port}
    QList<QSslCertificate> trustAnchors() const;  // what the client must trust for the content host

    // The file list names a size other than the file's.
    void setListedSize(const QString& path, qint64 size);
    // The file is served with these bytes instead of its own.
    void setServedContents(const QString& path, QByteArray contents);
    // The next transfer of the file ends, connection closed, after this many bytes of the file.
    void interruptNextTransfer(const QString& path, qint64 afterBytes);
    // The next transfer of the file, or the next file list, sends its headers and this many bytes
    // of the body, then goes silent with the connection open until the hub is destroyed.
    void stallNextTransfer(const QString& path, qint64 afterBytes);
    void stallNextFileList(qint64 afterBytes);
    // Files trickle out in small pieces with pauses, so a test can act mid-transfer.
    void setTrickle(bool trickle);
    // Redirects point at the content host with this scheme ("http" reaches the plain server).
    void setRedirectScheme(const QString& scheme);
    // Requests for the file list, or for files, first pass through these redirects, in order, before
    // the hub's usual answer (which for a large file is one more redirect, to the content host).
    void setFileListRedirects(std::vector<FakeRedirect> chain);
    void setFileRedirects(std::vector<FakeRedirect> chain);
    // The chain's redirect answers carry a page of this many bytes.
    void setRedirectPageSize(std::size_t bytes);
    // An extra entry in the file list, with no file behind it.
    void addListedName(const QString& name);

    struct Request {
        std::string path;
        std::string range;
        std::string userAgent;
        std::string cookie;
        std::string authorization;
        bool redirected = false;  // answered by a hop of the redirect chain
    };
    std::vector<Request> requests() const;
    // Body requests for the file (resolve requests, and content-host requests for large files).
    int transferCount(const QString& path) const;
    // The most file bodies that were being sent at the same time.
    int maxConcurrentTransfers() const;

    static QString sha256Hex(const QByteArray& data);
    static QString gitBlobID(const QByteArray& data);

private:
    const FakeRepositoryFile* fileNamed(const std::string& path) const;
    const FakeRepositoryFile* fileWithSha(const std::string& sha) const;
    void record(const void* request, bool redirected = false);
    bool passOnThroughChain(const std::vector<FakeRedirect>& chain, const void* request, void* response);
    void serveBlob(const FakeRepositoryFile& file, void* response);
    void waitUntilClosing();
    std::string fileList() const;
    void route(httplib::Server& server);

    QString repository;
    QString commitHash;
    std::vector<FakeRepositoryFile> files;
    QByteArray certificatePem;

    mutable std::mutex lock;
    std::map<QString, qint64> listedSizes;
    std::map<QString, QByteArray> servedContents;
    std::map<QString, qint64> interruptions;
    std::map<QString, qint64> stalls;
    std::optional<qint64> fileListStall;
    bool closing = false;
    std::condition_variable closingChanged;
    std::vector<QString> extraNames;
    std::vector<FakeRedirect> fileListRedirects;
    std::vector<FakeRedirect> fileRedirects;
    std::size_t redirectPageSize = 0;
    std::atomic<int> loopsServed = 0;
    bool trickle = false;
    int activeTransfers = 0;
    int mostActiveTransfers = 0;
    QString redirectScheme = QStringLiteral("https");
    std::vector<Request> log;

    std::unique_ptr<httplib::Server> hub;
    std::unique_ptr<httplib::Server> contentHost;
    int hubPort = 0;
    int contentPort = 0;
    std::thread hubThread;
    std::thread contentThread;
};
