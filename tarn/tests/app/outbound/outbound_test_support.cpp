/*
 * Sets up the whole test process before main: a temporary directory, either CACHE_LOCATION inside
 * it or, with TARN_TEST_SELECTOR_HOME set to "1", a HOME inside it, and trace-level logging into a
 * file there. LogWatch reads only what that log file gained after the watch was made, so each test
 * sees its own lines. The remaining helpers build config outbounds and serialize each kind of
 * settings message into the bytes an outbound carries.
 */
#include "outbound_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "config/proto/settings_codec.hpp"
#include "log/log.hpp"
#include "option/env.hpp"
#include "option/option.hpp"
#include "settings.pb.h"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tarn::app::test {

namespace {

struct ProcessSetup {
    // Members are initialized before the constructor body runs, so dir already exists here even
    // though it is declared below.
    ProcessSetup() {
        // Only the exact value "1" selects the home layout; any other value or no variable keeps
        // CACHE_LOCATION.
        const auto home_mode = option::env_get("TARN_TEST_SELECTOR_HOME");
        if (home_mode && *home_mode == "1") {
            option::env_unset("CACHE_LOCATION");
            option::env_unset("XDG_CACHE_HOME");
            option::env_set("HOME", dir.file("home"));
        } else {
            option::env_set("CACHE_LOCATION", dir.file("cache"));
        }
        config::Log cfg;
        cfg.set_level(config::Log_Level_TRACE);
        cfg.set_output(config::Log_Output_FILE);
        cfg.set_output_file(dir.file("outbound.log"));
        // The throw happens during static initialization via kSetUp, which ends the process before
        // any test runs.
        if (!log::log_setup(cfg, log::LogOptions{})) throw std::runtime_error("logging set-up failed");
    }
    tarn::test::TempDir dir;
};

ProcessSetup& setup() {
    // A function-local static builds the setup once, on the first call from kSetUp or any helper.
    static ProcessSetup s;
    return s;
}

// Runs before main: no option may be read before CACHE_LOCATION is set.
const bool kSetUp = (setup(), true);

std::string log_path() {
    return setup().dir.file("outbound.log");
}

}  // namespace

const std::string& temp_root() {
    return setup().dir.path();
}

std::string cache_file() {
    // Without CACHE_LOCATION, the path follows the home layout under the temporary HOME.
    if (!option::CACHE_LOCATION().empty()) return option::CACHE_LOCATION() + "/selector.cache";
    return temp_root() + "/home/.cache/com.vantro.tarn/selector.cache";
}

void remove_cache_file() {
    // The error_code overload keeps a missing file from throwing.
    std::error_code ec;
    std::filesystem::remove(cache_file(), ec);
}

std::map<std::string, std::string> cache_entries() {
    if (!std::filesystem::exists(cache_file())) return {};
    auto msg = config::parse_from_bytes<config::SelectorCache>(tarn::test::read_file(cache_file()));
    // A file that exists but does not decode fails the current test and reads as empty.
    if (!msg) {
        ADD_FAILURE() << "cache file does not decode: " << msg.error().message();
        return {};
    }
    return {msg->selected().begin(), msg->selected().end()};
}

// The watch starts at the log's current size, or at 0 if the file is not there yet.
LogWatch::LogWatch() : offset_(std::filesystem::exists(log_path()) ? std::filesystem::file_size(log_path()) : 0) {}

std::string LogWatch::text() const {
    if (!std::filesystem::exists(log_path())) return {};
    std::string all = tarn::test::read_file(log_path());
    // If the log is not longer than the starting offset, nothing counts as new.
    return offset_ < all.size() ? all.substr(offset_) : std::string();
}

std::size_t LogWatch::count(const std::string& needle) const {
    return tarn::test::occurrences(text(), needle);
}

config::Outbound outbound(const std::string& tag, const std::string& protocol, const std::string& settings) {
    config::Outbound ob;
    ob.set_tag(tag);
    ob.set_protocol(protocol);
    ob.set_settings(settings);
    return ob;
}

Outbounds outbounds(std::initializer_list<config::Outbound> list) {
    Outbounds out;
    for (const auto& ob : list) *out.Add() = ob;
    return out;
}

std::string select_settings(const std::vector<std::string>& actors) {
    config::SelectOutboundSettings s;
    for (const auto& a : actors) s.add_actors(a);
    // Each helper returns the serialized settings message, ready for outbound's settings argument.
    return config::write_to_bytes(s);
}

std::string redirect_settings(const std::string& address, std::uint32_t port) {
    config::RedirectOutboundSettings s;
    s.set_address(address);
    s.set_port(port);
    return config::write_to_bytes(s);
}

std::string socks_settings(const std::string& address, std::uint32_t port) {
    config::SocksOutboundSettings s;
    s.set_address(address);
    s.set_port(port);
    return config::write_to_bytes(s);
}

std::string chain_settings(const std::vector<std::string>& actors) {
    config::ChainOutboundSettings s;
    for (const auto& a : actors) s.add_actors(a);
    return config::write_to_bytes(s);
}

std::string static_settings(const std::vector<std::string>& actors, const std::string& method) {
    config::StaticOutboundSettings s;
    for (const auto& a : actors) s.add_actors(a);
    s.set_method(method);
    return config::write_to_bytes(s);
}

std::string tryall_settings(const std::vector<std::string>& actors, std::uint32_t delay_base) {
    config::TryAllOutboundSettings s;
    for (const auto& a : actors) s.add_actors(a);
    s.set_delay_base(delay_base);
    return config::write_to_bytes(s);
}

}  // namespace tarn::app::test
