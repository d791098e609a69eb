/*
 * Runs two loopback HTTP servers with identical routes, a plain hub and a TLS content host, that
 * serve one repository's file list, resolve addresses and blobs at one commit. The constructor
 * routes both servers, binds them to free ports and listens on one thread each. Tests change
 * behavior through setters that write shared state under one mutex; the request handlers read that
 * state, and some one-shot entries (interruptions, stalls, the file-list stall) are removed when
 * used. Every answered request is appended to a log that transferCount and requests read. The
 * destructor wakes stalled transfers before stopping the servers and joining their threads.
 */
#include "FakeHub/FakeHub.h"

#include "FakeHub/TestCertificate.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <utility>

namespace {

// Parses the PEM certificate and key from memory and builds the TLS server from them; it throws
// when the server reports it could not be set up, so a broken certificate fails the test at
// construction.
std::unique_ptr<httplib::Server> makeTlsServer(const TestCertificate& certificate)
{
    BIO* certificateIn = BIO_new_mem_buf(certificate.certificatePem.constData(), int(certificate.certificatePem.size()));
    BIO* keyIn = BIO_new_mem_buf(certificate.privateKeyPem.constData(), int(certificate.privateKeyPem.size()));
    X509* x509 = PEM_read_bio_X509(certificateIn, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
    auto server = std::make_unique<httplib::SSLServer>(x509, key);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certificateIn);
    BIO_free(keyIn);
    if (!server->is_valid())
        throw std::runtime_error("the content host could not be set up");
    return server;
}

// Header values such as ETag carry their value in double quotes, e.g. abc becomes "abc".
std::string quoted(const QString& text)
{
    return '"' + text.toStdString() + '"';
}

}  // namespace

// QByteArray::toHex gives lowercase digits, so the result is 64 characters in [0-9a-f], the form
// the /blobs/ route pattern accepts.
QString FakeHub::sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Hashes the header "blob <size>" plus a NUL byte and then the data, the way Git names a blob
// object; for 5 bytes of data the header is "blob 5\0".
QString FakeHub::gitBlobID(const QByteArray& data)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData("blob " + QByteArray::number(data.size()) + '\0');
    hash.addData(data);
    return QString::fromLatin1(hash.result().toHex());
}

FakeHub::FakeHub(QString repositoryID, QString commit, std::vector<FakeRepositoryFile> repositoryFiles)
    : repository(std::move(repositoryID)), commitHash(std::move(commit)), files(std::move(repositoryFiles))
{
    // Routes are installed before binding, and each thread only starts listening once its port is
    // bound, so endpoint() and the content port are valid as soon as the constructor returns.
    const TestCertificate certificate = TestCertificate::make();
    certificatePem = certificate.certificatePem;
    hub = std::make_unique<httplib::Server>();
    contentHost = makeTlsServer(certificate);
    route(*hub);
    route(*contentHost);
    hubPort = hub->bind_to_any_port("127.0.0.1");
    contentPort = contentHost->bind_to_any_port("127.0.0.1");
    hubThread = std::thread([this] { hub->listen_after_bind(); });
    contentThread = std::thread([this] { contentHost->listen_after_bind(); });
}

FakeHub::~FakeHub()
{
    {
        // Closing is set under the lock so that waitUntilClosing's predicate sees it; clearing
        // trickle stops pieces from pausing further.
        std::lock_guard guard(lock);
        trickle = false;
        closing = true;
    }
    // Wakes content providers blocked in waitUntilClosing so they return and their handler threads
    // can end before the servers stop and the threads are joined.
    closingChanged.notify_all();
    hub->stop();
    contentHost->stop();
    hubThread.join();
    contentThread.join();
}

QUrl FakeHub::endpoint() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(hubPort));
}

QList<QSslCertificate> FakeHub::trustAnchors() const
{
    return QSslCertificate::fromData(certificatePem, QSsl::Pem);
}

// Only the number in the file list changes; the bytes served and the X-Linked-Size header still
// come from the file's contents.
void FakeHub::setListedSize(const QString& path, qint64 size)
{
    std::lock_guard guard(lock);
    listedSizes[path] = size;
}

// Persists across transfers; the ETag is still computed from the file's own contents, so the
// served bytes need not match it.
void FakeHub::setServedContents(const QString& path, QByteArray contents)
{
    std::lock_guard guard(lock);
    servedContents[path] = std::move(contents);
}

// One-shot: serveBlob removes the entry when it picks it up, so only the next transfer is cut.
void FakeHub::interruptNextTransfer(const QString& path, qint64 afterBytes)
{
    std::lock_guard guard(lock);
    interruptions[path] = afterBytes;
}

// One-shot like interruptions: the next transfer blocks in waitUntilClosing once it reaches
// afterBytes.
void FakeHub::stallNextTransfer(const QString& path, qint64 afterBytes)
{
    std::lock_guard guard(lock);
    stalls[path] = afterBytes;
}

void FakeHub::stallNextFileList(qint64 afterBytes)
{
    std::lock_guard guard(lock);
    fileListStall = afterBytes;
}

void FakeHub::waitUntilClosing()
{
    std::unique_lock guard(lock);
    closingChanged.wait(guard, [this] { return closing; });
}

void FakeHub::setTrickle(bool on)
{
    std::lock_guard guard(lock);
    trickle = on;
}

void FakeHub::setRedirectScheme(const QString& scheme)
{
    std::lock_guard guard(lock);
    redirectScheme = scheme;
}

void FakeHub::setFileListRedirects(std::vector<FakeRedirect> chain)
{
    std::lock_guard guard(lock);
    fileListRedirects = std::move(chain);
}

void FakeHub::setFileRedirects(std::vector<FakeRedirect> chain)
{
    std::lock_guard guard(lock);
    fileRedirects = std::move(chain);
}

void FakeHub::setRedirectPageSize(std::size_t bytes)
{
    std::lock_guard guard(lock);
    redirectPageSize = bytes;
}

void FakeHub::addListedName(const QString& name)
{
    std::lock_guard guard(lock);
    extraNames.push_back(name);
}

std::vector<FakeHub::Request> FakeHub::requests() const
{
    std::lock_guard guard(lock);
    return log;
}

int FakeHub::maxConcurrentTransfers() const
{
    std::lock_guard guard(lock);
    return mostActiveTransfers;
}

// Counts body requests the log recorded for the file: for a small file, resolve requests whose
// path ends in "/<path>"; for a large file, only requests for "/blobs/<sha256>". Hops answered by
// a redirect chain are skipped, and an unknown path gives zero.
int FakeHub::transferCount(const QString& path) const
{
    const FakeRepositoryFile* file = fileNamed(path.toStdString());
    if (!file)
        return 0;
    const std::string resolveSuffix = "/" + path.toStdString();
    const std::string blobPath = "/blobs/" + sha256Hex(file->contents).toStdString();
    int count = 0;
    // requests() takes a copy of the log under the lock, so the scan runs without holding it.
    for (const Request& request : requests()) {
        const bool isResolve = request.path.find("/resolve/") != std::string::npos &&
                               request.path.size() >= resolveSuffix.size() &&
                               request.path.compare(request.path.size() - resolveSuffix.size(), resolveSuffix.size(),
                                                    resolveSuffix) == 0;
        if (request.redirected)
            continue;
        if ((isResolve && !file->large) || (file->large && request.path == blobPath))
            ++count;
    }
    return count;
}

const FakeRepositoryFile* FakeHub::fileNamed(const std::string& path) const
{
    for (const FakeRepositoryFile& file : files) {
        if (file.path.toStdString() == path)
            return &file;
    }
    return nullptr;
}

// Only large files are served under their SHA-256, so a small file's hash on /blobs/ gives 404.
const FakeRepositoryFile* FakeHub::fileWithSha(const std::string& sha) const
{
    for (const FakeRepositoryFile& file : files) {
        if (file.large && sha256Hex(file.contents).toStdString() == sha)
            return &file;
    }
    return nullptr;
}

// Headers a request lacks are stored as empty strings, so tests can check that a hop did not
// forward a Cookie or Authorization.
void FakeHub::record(const void* opaque, bool redirected)
{
    const auto& request = *static_cast<const httplib::Request*>(opaque);
    std::lock_guard guard(lock);
    log.push_back({request.path, request.get_header_value("Range"), request.get_header_value("User-Agent"),
                   request.get_header_value("Cookie"), request.get_header_value("Authorization"), redirected});
}

// A request that has passed `n` hops of the chain carries the prefix "/hop/{n}" before its own
// address; the hop after it redirects to the same address with the next prefix.
bool FakeHub::passOnThroughChain(const std::vector<FakeRedirect>& chain, const void* opaqueRequest,
                                 void* opaqueResponse)
{
    const auto& request = *static_cast<const httplib::Request*>(opaqueRequest);
    auto& response = *static_cast<httplib::Response*>(opaqueResponse);
    static const std::regex hopPrefix(R"(/hop/(\d+)(/.*))");
    // For a target "/hop/2/api/models/r/revision/c", passed is 2 and original is
    // "/api/models/r/revision/c"; the next hop redirects to "/hop/3/api/models/r/revision/c".
    std::string original = request.target;
    std::size_t passed = 0;
    if (std::smatch match; std::regex_match(request.target, match, hopPrefix)) {
        passed = std::stoul(match[1]);
        original = match[2];
    }
    FakeRedirect hop;
    std::size_t pageSize = 0;
    {
        std::lock_guard guard(lock);
        // Once every hop has been passed, the caller answers the request as usual; an empty chain
        // therefore never redirects.
        if (passed >= chain.size())
            return false;
        hop = chain[passed];
        pageSize = redirectPageSize;
    }
    // The filler body lets tests check that a client reading redirect pages copes with, or
    // ignores, a body of this size.
    if (pageSize > 0)
        response.set_content(std::string(pageSize, 'x'), "text/html");
    record(&request, true);
    const std::string next = "/hop/" + std::to_string(passed + 1) + original;
    switch (hop) {
    case FakeRedirect::relative:
        response.status = 307;
        response.set_header("Location", next);
        break;
    case FakeRedirect::https:
        response.status = 302;
        response.set_header("Location", "https://127.0.0.1:" + std::to_string(contentPort) + next);
        break;
    case FakeRedirect::http:
        response.status = 302;
        response.set_header("Location", "http://127.0.0.1:" + std::to_string(hubPort) + next);
        break;
    case FakeRedirect::loop:
        // A client that never gives up gets an answer it cannot take for success, not a hang.
        if (++loopsServed > 100) {
            response.status = 508;
            break;
        }
        response.status = 307;
        response.set_header("Location", request.target);
        break;
    }
    return true;
}

// Builds the compact JSON the file-list route returns: each file with its path, listed size and
// blob ID, and for large files an LFS pointer text whose Git blob ID is listed and whose SHA-256,
// size and pointer length go into an "lfs" object.
std::string FakeHub::fileList() const
{
    QJsonArray siblings;
    std::lock_guard guard(lock);
    for (const FakeRepositoryFile& file : files) {
        const auto listed = listedSizes.find(file.path);
        // A size set by setListedSize replaces the real one here and inside the pointer text, so
        // the pointer's blob ID changes with it.
        const qint64 size = listed != listedSizes.end() ? listed->second : file.contents.size();
        QJsonObject sibling{{QStringLiteral("rfilename"), file.path}, {QStringLiteral("size"), size}};
        if (file.large) {
            const QByteArray pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                                       sha256Hex(file.contents).toLatin1() + "\nsize " + QByteArray::number(size) + '\n';
            sibling.insert(QStringLiteral("blobId"), gitBlobID(pointer));
            sibling.insert(QStringLiteral("lfs"), QJsonObject{{QStringLiteral("sha256"), sha256Hex(file.contents)},
                                                              {QStringLiteral("size"), size},
                                                              {QStringLiteral("pointerSize"), pointer.size()}});
        } else {
            sibling.insert(QStringLiteral("blobId"), gitBlobID(file.contents));
        }
        siblings.append(sibling);
    }
    // Extra names get a fixed size of 1 and the blob ID of "x"; no route serves them, so a request
    // for one gives 404.
    for (const QString& name : extraNames) {
        siblings.append(QJsonObject{{QStringLiteral("rfilename"), name},
                                    {QStringLiteral("size"), 1},
                                    {QStringLiteral("blobId"), gitBlobID("x")}});
    }
    const QJsonObject root{{QStringLiteral("id"), repository},
                           {QStringLiteral("sha"), commitHash},
                           {QStringLiteral("siblings"), siblings}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

void FakeHub::serveBlob(const FakeRepositoryFile& file, void* opaque)
{
    auto& response = *static_cast<httplib::Response*>(opaque);
    // The lambda below captures its own copy of these values, so later setter calls do not change
    // a transfer already under way.
    QByteArray contents = file.contents;
    qint64 interruptAfter = -1;
    qint64 stallAfter = -1;
    {
        std::lock_guard guard(lock);
        if (const auto served = servedContents.find(file.path); served != servedContents.end())
            contents = served->second;
        if (const auto interruption = interruptions.find(file.path); interruption != interruptions.end()) {
            interruptAfter = interruption->second;
            interruptions.erase(interruption);
        }
        if (const auto stall = stalls.find(file.path); stall != stalls.end()) {
            stallAfter = stall->second;
            stalls.erase(stall);
        }
    }
    {
        std::lock_guard guard(lock);
        // Counted when the response is set up and released by the second callback once httplib is
        // done with the response, so the peak covers bodies open at the same time.
        mostActiveTransfers = std::max(mostActiveTransfers, ++activeTransfers);
    }
    // Large files use the SHA-256 as ETag and small files the Git blob ID, both from the original
    // contents even when setServedContents replaced the bytes.
    response.set_header("ETag", quoted(file.large ? sha256Hex(file.contents) : gitBlobID(file.contents)));
    response.set_header("Accept-Ranges", "bytes");
    // Pieces of 64 KiB; httplib calls back with the offsets of the requested range.
    response.set_content_provider(
        std::size_t(contents.size()), "application/octet-stream",
        [this, contents, interruptAfter, stallAfter](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t piece = std::min<std::size_t>(length, 64 * 1024);
            bool slow = false;
            {
                std::lock_guard guard(lock);
                slow = trickle;
            }
            if (slow) {
                // With trickle on, a 64 KiB request is served as 16 KiB pieces, each after a 20 ms
                // pause.
                piece = std::min<std::size_t>(piece, 16 * 1024);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // With afterBytes 100000: offset 0 sends 65536 bytes, offset 65536 sends 34464, and
            // the call at offset 100000 returns false.
            if (interruptAfter >= 0) {
                if (qint64(offset) >= interruptAfter)
                    return false;  // the connection closes mid-body
                piece = std::min<std::size_t>(piece, std::size_t(interruptAfter - qint64(offset)));
            }
            if (stallAfter >= 0) {
                // The stalled transfer has already sent its headers and stallAfter bytes; it
                // blocks here until the destructor sets closing.
                if (qint64(offset) >= stallAfter) {
                    waitUntilClosing();
                    return false;
                }
                piece = std::min<std::size_t>(piece, std::size_t(stallAfter - qint64(offset)));
            }
            return sink.write(contents.constData() + offset, piece);
        },
        [this](bool) {
            std::lock_guard guard(lock);
            --activeTransfers;
        });
}

void FakeHub::route(httplib::Server& server)
{
    // Registered on both servers; answers without a redirect chain, so a blob is reached only by
    // its exact SHA-256 address.
    server.Get(R"(/blobs/([0-9a-f]{64}))", [this](const httplib::Request& request, httplib::Response& response) {
        record(&request);
        const FakeRepositoryFile* file = fileWithSha(request.matches[1]);
        if (!file) {
            response.status = 404;
            return;
        }
        serveBlob(*file, &response);
    });
    // Both servers answer the file list and the resolve addresses, so a redirect chain may lead
    // from one to the other; the hub's own addresses are the ones without the hop prefix.
    const std::string hopPrefix = R"((?:/hop/\d+)?)";
    const std::string repositoryPattern = repository.toStdString();
    server.Get(hopPrefix + "/api/models/" + repositoryPattern + "/revision/([^/]+)",
               [this](const httplib::Request& request, httplib::Response& response) {
                   // Chain hops are logged as redirected inside passOnThroughChain and return
                   // before the normal record call, so each request appears in the log once.
                   if (passOnThroughChain(fileListRedirects, &request, &response))
                       return;
                   record(&request);
                   // The revision must equal the commit exactly and the query must carry
                   // blobs=true; anything else gets 404 with an error body.
                   if (request.matches[1] != commitHash.toStdString() || request.get_param_value("blobs") != "true") {
                       response.status = 404;
                       response.set_content(R"({"error":"Revision Not Found"})", "application/json");
                       return;
                   }
                   std::optional<qint64> stallAfter;
                   {
                       std::lock_guard guard(lock);
                       // std::exchange reads and clears the stall in one step under the lock, so
                       // only the next file list stalls.
                       stallAfter = std::exchange(fileListStall, std::nullopt);
                   }
                   if (!stallAfter) {
                       response.set_content(fileList(), "application/json");
                       return;
                   }
                   std::string body = fileList();
                   const std::size_t size = body.size();
                   response.set_content_provider(
                       size, "application/json",
                       [this, body = std::move(body), stallAfter = *stallAfter](std::size_t offset, std::size_t length,
                                                                           httplib::DataSink& sink) {
                           if (qint64(offset) >= stallAfter) {
                               waitUntilClosing();
                               return false;
                           }
                           return sink.write(body.data() + offset,
                                             std::min<std::size_t>(length, std::size_t(stallAfter - qint64(offset))));
                       });
               });
    server.Get(hopPrefix + "/" + repositoryPattern + "/resolve/([^/]+)/(.+)",
               [this](const httplib::Request& request, httplib::Response& response) {
                   if (passOnThroughChain(fileRedirects, &request, &response))
                       return;
                   record(&request);
                   const FakeRepositoryFile* file = fileNamed(request.matches[2]);
                   // An unknown commit or a path not among the files gives 404.
                   if (request.matches[1] != commitHash.toStdString() || !file) {
                       response.status = 404;
                       return;
                   }
                   if (!file->large) {
                       serveBlob(*file, &response);
                       return;
                   }
                   QString scheme;
                   {
                       std::lock_guard guard(lock);
                       scheme = redirectScheme;
                   }
                   // Any scheme other than "https" is sent to the plain hub's port, so "http"
                   // keeps the large-file redirect off TLS.
                   const int port = scheme == QLatin1String("https") ? contentPort : hubPort;
                   response.status = 302;
                   response.set_header("X-Linked-Etag", quoted(sha256Hex(file->contents)));
                   // Reports the real content size, unaffected by setListedSize or
                   // setServedContents.
                   response.set_header("X-Linked-Size", std::to_string(file->contents.size()));
                   response.set_header("Location", scheme.toStdString() + "://127.0.0.1:" + std::to_string(port) +
                                                       "/blobs/" + sha256Hex(file->contents).toStdString());
               });
}
