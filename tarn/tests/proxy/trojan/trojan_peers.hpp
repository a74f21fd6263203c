#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/peer_process.hpp"
#include "support/test_support.hpp"

// Trojan servers for the interop tests, on 127.0.0.1 and a free port, with TLS from the given chain
// and key (the certificate names "localhost"): the trojan program in server mode, and v2ray with a
// trojan inbound and a freedom outbound. Each one's files live in a temporary directory of its own.
namespace tarn::test::trojan {

enum class ServerKind { Trojan, V2ray };

class TrojanServer {
public:
    TrojanServer(ServerKind kind, const std::string& chain, const std::string& key, const std::string& password);
    std::uint16_t port() const { return port_; }

    // The program's path; tests skip when it is missing.
    static const char* program(ServerKind kind);

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<LoggedProcess> process_;
};

}  // namespace tarn::test::trojan
