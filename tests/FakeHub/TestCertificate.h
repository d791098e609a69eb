#pragma once

#include <QByteArray>

// A fresh self-signed certificate for "localhost" and 127.0.0.1, made in memory for one test
// run, so TLS peers in tests need no certificate files in the tree.
struct TestCertificate {
    QByteArray certificatePem;
    QByteArray privateKeyPem;

    static TestCertificate make();
};
