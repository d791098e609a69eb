#include "FakeHub/TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {

// Lets an OpenSSL free function such as X509_free act as a unique_ptr deleter without a separate
// type for each.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Memory = std::unique_ptr<BIO, Deleter<BIO_free>>;

void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// BIO_get_mem_data points into the BIO's own buffer; the QByteArray copies those bytes, so the
// result outlives the BIO.
QByteArray contents(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(length));
}

void addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Subject and issuer are the same certificate because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate TestCertificate::make()
{
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");

    Certificate certificate(X509_new());
    // X.509 versions are zero-based, so 2 means version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour back to a day ahead, so small clock differences do not reject it during a
    // test run.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    // CA:TRUE lets the certificate act as its own trust anchor for the client.
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    // The alternative names let hostname checks pass whether the client connects by "localhost" or
    // by 127.0.0.1.
    addExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

    Memory certificateOut(BIO_new(BIO_s_mem()));
    Memory keyOut(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(certificateOut.get(), certificate.get()) == 1, "certificate encoding");
    require(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key encoding");
    return {contents(certificateOut.get()), contents(keyOut.get())};
}
