/*
 * Helpers for conversion tests. convert runs conf text through split_lines, from_lines and
 * to_internal. outbound_lines, inbound_lines and rule_lines print a Config as one string per
 * entry, decoding each settings blob into the message type for its protocol. asset_dir supplies
 * ASSET_LOCATION, creating and exporting a temporary directory during static initialization when
 * the variable is not set. write_site_dat encodes a text-format SiteGroupList with the protoc
 * program.
 */
#include "config/convert_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "config/conf/config.hpp"
#include "config/proto/settings_codec.hpp"
#include "settings.pb.h"
#include "support/test_support.hpp"

namespace tarn::config::test {
namespace {

namespace pb = google::protobuf;

// If ASSET_LOCATION is already set, that path is used and never deleted. Otherwise a new directory
// is made, exported and marked owned.
struct AssetDir {
    std::string path;
    bool owned = false;
    AssetDir() {
        if (const char* v = std::getenv("ASSET_LOCATION")) {
            path = v;
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-assets-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside the string buffer, which is why tmpl.data()
        // is passed and tmpl is then read back.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
        owned = true;
        ::setenv("ASSET_LOCATION", path.c_str(), 1);
    }
    ~AssetDir() {
        std::error_code ec;
        // Only a directory created here is removed.
        if (owned) std::filesystem::remove_all(path, ec);
    }
};

AssetDir& assets() {
    // Created once, on the first call, and destroyed at program exit.
    static AssetDir dir;
    return dir;
}

// Options are read once, on first use: the directory must be in the environment before any test runs.
const bool kAssetsReady = (assets(), true);

// Maps a protocol to an empty settings message of the matching type. Any protocol not listed gets
// nullptr.
std::unique_ptr<pb::Message> settings_message(std::string_view protocol) {
    if (protocol == "tls") return std::make_unique<TlsOutboundSettings>();
    if (protocol == "ws") return std::make_unique<WebSocketOutboundSettings>();
    if (protocol == "amux") return std::make_unique<AMuxOutboundSettings>();
    if (protocol == "quic") return std::make_unique<QuicOutboundSettings>();
    if (protocol == "chain") return std::make_unique<ChainOutboundSettings>();
    if (protocol == "select") return std::make_unique<SelectOutboundSettings>();
    if (protocol == "shadowsocks") return std::make_unique<ShadowsocksOutboundSettings>();
    if (protocol == "trojan") return std::make_unique<TrojanOutboundSettings>();
    if (protocol == "vmess") return std::make_unique<VMessOutboundSettings>();
    if (protocol == "vless") return std::make_unique<VLessOutboundSettings>();
    if (protocol == "socks") return std::make_unique<SocksOutboundSettings>();
    if (protocol == "redirect") return std::make_unique<RedirectOutboundSettings>();
    if (protocol == "tryall") return std::make_unique<TryAllOutboundSettings>();
    if (protocol == "static") return std::make_unique<StaticOutboundSettings>();
    if (protocol == "failover") return std::make_unique<FailOverOutboundSettings>();
    return nullptr;
}

std::string settings_text(std::string_view protocol, const std::string& bytes, pb::Message* msg) {
    // With no message type, empty settings print nothing. Bytes that are present are marked, so a
    // comparison shows them.
    if (msg == nullptr) return bytes.empty() ? "" : " <unexpected settings of " + std::string(protocol) + ">";
    // A decode failure becomes a marker holding the error text instead of stopping the test.
    if (auto r = parse_into(*msg, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())); !r) {
        return " <undecodable: " + std::string(r.error().message()) + ">";
    }
    return " " + body(*msg);
}

}  // namespace

const std::string& asset_dir() {
    (void)kAssetsReady;
    return assets().path;
}

Config convert(std::string_view text) {
    auto c = conf::to_internal(conf::from_lines(conf::split_lines(text)));
    // Records a non-fatal failure and returns an empty Config, so the caller goes on with empty
    // output.
    if (!c) {
        ADD_FAILURE() << "conversion failed: " << c.error().message;
        return {};
    }
    return std::move(*c);
}

std::string body(const pb::Message& m) {
    const std::string t = debug_text(m);
    // Keeps the text from the first '{', dropping whatever debug_text writes before it.
    return t.substr(t.find('{'));
}

std::vector<std::string> outbound_lines(const Config& c) {
    std::vector<std::string> out;
    for (const auto& o : c.outbounds()) {
        auto msg = settings_message(o.protocol());
        // Format: "tag protocol" followed by the settings text, or nothing for empty settings with
        // no message type.
        out.push_back(o.tag() + " " + o.protocol() + settings_text(o.protocol(), o.settings(), msg.get()));
    }
    return out;
}

std::vector<std::string> inbound_lines(const Config& c) {
    std::vector<std::string> out;
    for (const auto& in : c.inbounds()) {
        std::unique_ptr<pb::Message> msg;
        // Only tun inbounds get a settings type; any other inbound must have empty settings.
        if (in.protocol() == "tun") msg = std::make_unique<TunInboundSettings>();
        // Format: "tag protocol address:port" followed by the settings text.
        out.push_back(in.tag() + " " + in.protocol() + " " + in.address() + ":" + std::to_string(in.port()) +
                      settings_text(in.protocol(), in.settings(), msg.get()));
    }
    return out;
}

std::vector<std::string> rule_lines(const Config& c) {
    std::vector<std::string> out;
    // One line per router rule, in order, each rule's body from its first '{'.
    for (const auto& r : c.router().rules()) out.push_back(body(r));
    return out;
}

void write_site_dat(const std::string& path, const std::string& text_proto) {
    tarn::test::TempDir tmp;
    tarn::test::write_file(tmp.file("in.txtpb"), text_proto);
    // protoc --encode reads text format on standard input and writes binary to standard output,
    // hence the two redirections. TARN_PROTOC and TARN_PROTO_DIR are macros holding the program
    // and the .proto directory.
    const std::string cmd = std::string(TARN_PROTOC) + " --proto_path=" + TARN_PROTO_DIR +
                            " --encode=tarn.config.SiteGroupList site.proto < " + tmp.file("in.txtpb") + " > " +
                            tmp.file("out.dat");
    // A non-zero status from the shell throws, and path is not written.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("protoc --encode failed");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The parent directories are created first. The encoded bytes are copied to path only after
    // protoc has succeeded.
    tarn::test::write_file(path, tarn::test::read_file(tmp.file("out.dat")));
}

}  // namespace tarn::config::test
