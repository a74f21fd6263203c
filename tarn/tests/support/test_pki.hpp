#pragma once

#include <string>

#include "support/test_support.hpp"

// Certificates for TLS tests, made with the openssl tool in a temporary directory (P-256 keys):
// - ca.pem: a test CA; server.pem / server.key: a certificate it issued for "localhost" and 127.0.0.1;
//   chain.pem: server.pem followed by ca.pem (what a server sends).
// - other_ca.pem / other.pem / other.key: a second CA and a "localhost" certificate it issued (the
//   wrong certificate for a client that trusts only ca.pem).
// - wrong_name.pem / wrong_name.key: issued by ca.pem for "other.test" only.
namespace tarn::test {

class TestPki {
public:
    TestPki();  // throws std::runtime_error when openssl fails
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Whether /usr/bin/openssl is there (tests that need certificates skip without it).
bool have_openssl();

}  // namespace tarn::test
