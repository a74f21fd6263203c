#include "support/v2ray_peer.hpp"

#include <stdexcept>

namespace tarn::test {

V2rayPeer::V2rayPeer(const std::string& inbound, const std::vector<std::string>& env) {
    // The port is picked before v2ray binds it, so another process may take it first: try again then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = free_port();
        const std::string conf = dir_.file("server.json");
        write_file(conf, R"({"log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
                             std::to_string(port_) + ", " + inbound + R"(}],
  "outbounds": [{"protocol": "freedom"}]})");
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {kV2ray, "-config", conf});
        std::string output;
        process_ = start_listening_peer(argv, port_, "started", &output);
        if (process_) return;
        if (attempt == 7) throw std::runtime_error("v2ray did not start: " + output);
    }
}

}  // namespace tarn::test
