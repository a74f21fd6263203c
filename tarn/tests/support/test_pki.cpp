/*
 * Builds the test certificates by running the openssl tool as a child process. make_ca writes a
 * self-signed CA, and make_leaf has a named CA sign a server certificate for given subject
 * alternative names. The constructor must make each CA before its leaves, because signing reads
 * the CA's key and certificate from the directory.
 */
#include "support/test_pki.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/process.hpp"

namespace tarn::test {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// args is taken by value so the tool's path can be put in front, which leaves args[1] naming the
// openssl subcommand in the error. A child killed by a signal counts as failing, as does one that
// exits non-zero.
void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), kOpenssl);
    ChildProcess p(args);
    const int status = p.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl " + args[1] + " failed");
}

void make_ca(const TempDir& d, const std::string& name, const std::string& subject) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "3650", "-subj",
             subject, "-keyout", d.file(name + ".key"), "-out", d.file(name + ".pem"), "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void make_leaf(const TempDir& d, const std::string& name, const std::string& ca, const std::string& san) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=tarn test server",
             "-keyout", d.file(name + ".key"), "-out", d.file(name + ".csr")});
    write_file(d.file(name + ".ext"),
               "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // -CAcreateserial lets openssl create the CA's serial-number file the first time that CA
    // signs.
    openssl({"x509", "-req", "-in", d.file(name + ".csr"), "-CA", d.file(ca + ".pem"), "-CAkey", d.file(ca + ".key"),
             "-CAcreateserial", "-days", "3650", "-extfile", d.file(name + ".ext"), "-out", d.file(name + ".pem")});
}

}  // namespace

TestPki::TestPki() {
    make_ca(dir_, "ca", "/CN=tarn test ca");
    make_leaf(dir_, "server", "ca", "DNS:localhost,IP:127.0.0.1");
    make_leaf(dir_, "wrong_name", "ca", "DNS:other.test");
    make_ca(dir_, "other_ca", "/CN=tarn other ca");
    make_leaf(dir_, "other", "other_ca", "DNS:localhost,IP:127.0.0.1");
    write_file(dir_.file("chain.pem"), read_file(dir_.file("server.pem")) + read_file(dir_.file("ca.pem")));
}

bool have_openssl() {
    return ::access(kOpenssl, X_OK) == 0;
}

}  // namespace tarn::test
