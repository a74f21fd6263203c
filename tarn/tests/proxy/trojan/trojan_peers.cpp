/*
 * Starts real Trojan servers for the interop tests: it writes a JSON config for either the trojan
 * program or v2ray into the server's own temporary directory, launches the program, and waits for
 * it to report that it has started and for its port to accept. A port that was free when chosen
 * may be taken before the server binds it, so startup is retried on new ports up to eight times
 * before the constructor throws with the program's output.
 */
#include "trojan_peers.hpp"

#include <stdexcept>

namespace tarn::test::trojan {

namespace {

// The trojan server needs a second address in its config; the caller passes another free loopback
// port as `fallback`. The password goes in as a one-element list and TLS uses the given chain and
// key.
std::string trojan_config(std::uint16_t port, std::uint16_t fallback, const std::string& chain, const std::string& key,
                          const std::string& password) {
    return R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(port) +
           R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(fallback) + R"(, "password": [")" +
           password + R"("], "log_level": 1,
  "ssl": {"cert": ")" +
           chain + R"(", "key": ")" + key + R"(", "key_password": "",
          "prefer_server_cipher": true, "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false,
          "session_timeout": 600, "plain_http_response": "", "curves": "", "dhparam": ""},
  "tcp": {"prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false,
          "fast_open_qlen": 20},
  "mysql": {"enabled": false, "server_addr": "127.0.0.1", "server_port": 3306, "database": "", "username": "",
            "password": "", "cafile": ""}})";
}

// A trojan inbound with TLS from the chain and key, plus a freedom outbound so requested
// connections go straight to their targets.
std::string v2ray_config(std::uint16_t port, const std::string& chain, const std::string& key,
                         const std::string& password) {
    return R"({"log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
           std::to_string(port) + R"(, "protocol": "trojan",
    "settings": {"clients": [{"password": ")" +
           password + R"("}]},
    "streamSettings": {"network": "tcp", "security": "tls",
      "tlsSettings": {"certificates": [{"certificateFile": ")" +
           chain + R"(", "keyFile": ")" + key + R"("}]}}}],
  "outbounds": [{"protocol": "freedom"}]})";
}

}  // namespace

const char* TrojanServer::program(ServerKind kind) {
    return kind == ServerKind::Trojan ? "/usr/bin/trojan" : "/usr/bin/v2ray";
}

TrojanServer::TrojanServer(ServerKind kind, const std::string& chain, const std::string& key,
                           const std::string& password) {
    // Each attempt picks a new port and rewrites the same config file in dir_.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = free_port();
        const std::string conf = dir_.file("server.json");
        std::vector<std::string> argv;
        if (kind == ServerKind::Trojan) {
            write_file(conf, trojan_config(port_, free_port(), chain, key, password));
            argv = {program(kind), "-c", conf};
        } else {
            write_file(conf, v2ray_config(port_, chain, key, password));
            argv = {program(kind), "-config", conf};
        }
        // Both log a line once they listen; then the port must accept.
        std::string output;
        // On failure the peer is null and `output` holds what the program printed, which becomes
        // the exception text after the last attempt.
        process_ = start_listening_peer(argv, port_, "started", &output);
        if (process_) return;
        // Attempt 7 is the eighth and last; earlier failures loop on to a new port.
        if (attempt == 7) throw std::runtime_error(std::string(program(kind)) + " did not start: " + output);
    }
}

}  // namespace tarn::test::trojan
