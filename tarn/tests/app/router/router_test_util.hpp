/*
 * Helpers that let router tests write a routing configuration or a session in one line, plus a
 * shared reader of the core's trace log. R collects matchers into one rule, section gathers rules
 * into a router configuration in the order given, and dom and ip build sessions that carry only a
 * destination. The first call to LogCapture::get sets up logging, so it must come before the
 * logging a test wants to read. After that, a test takes a mark and reads back only the text that
 * came after it.
 */
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "config.pb.h"
#include "log/log.hpp"
#include "session/session.hpp"
#include "support/test_support.hpp"

namespace tarn::app::test_util {

// A routing rule of the configuration model, built fluently.
struct R {
    config::Router_Rule r;
    explicit R(const std::string& target) { r.set_target_tag(target); }
    // Each call appends one more domain matcher, so chained calls build a rule with several. The
    // four wrappers below differ only in the match type they pass.
    R& domain(config::Router_Rule_Domain_Type t, const std::string& v) {
        auto* d = r.add_domains();
        d->set_field_type(t);
        d->set_value(v);
        return *this;
    }
    R& full(const std::string& v) { return domain(config::Router_Rule_Domain_Type_FULL, v); }
    R& suffix(const std::string& v) { return domain(config::Router_Rule_Domain_Type_DOMAIN, v); }
    R& keyword(const std::string& v) { return domain(config::Router_Rule_Domain_Type_PLAIN, v); }
    R& regex(const std::string& v) { return domain(config::Router_Rule_Domain_Type_REGEXP, v); }
    R& cidr(const std::string& v) {
        r.add_ip_cidrs(v);
        return *this;
    }
    R& mmdb(const std::string& file, const std::string& code) {
        auto* m = r.add_mmdbs();
        m->set_file(file);
        m->set_country_code(code);
        return *this;
    }
    R& port(const std::string& v) {
        r.add_port_ranges(v);
        return *this;
    }
    R& net(const std::string& v) {
        r.add_networks(v);
        return *this;
    }
    R& inbound(const std::string& v) {
        r.add_inbound_tags(v);
        return *this;
    }
    R& proto(const std::string& v) {
        r.add_protocols(v);
        return *this;
    }
    R& attr(const std::string& k, const std::string& v) {
        (*r.mutable_attrs())[k] = v;
        return *this;
    }
};

inline config::Router section(const std::vector<R>& rules, bool domain_resolve = false) {
    config::Router s;
    // Rules are copied in list order, so the first R given becomes the first rule of the section.
    for (const auto& r : rules) *s.add_rules() = r.r;
    s.set_domain_resolve(domain_resolve);
    return s;
}

inline Session dom(const std::string& name, std::uint16_t port) {
    Session s;
    s.destination = SocksAddr::domain(name, port);
    return s;
}

inline Session ip(const std::string& addr, std::uint16_t port) {
    Session s;
    // make_address throws if the text is not an IP address, so a mistyped address fails the test
    // at once.
    s.destination = SocksAddr(SocketAddr(boost::asio::ip::make_address(addr), port));
    return s;
}

// The core's log, written at trace level to a file that the tests read back. Logging is set up once per
// process, so every test of the binary shares it; a test reads only what was written since its mark.
class LogCapture {
public:
    static LogCapture& get() {
        // The instance is never deleted, so its temporary directory and log file stay in place for
        // the whole life of the process.
        static LogCapture* c = new LogCapture();
        return *c;
    }
    std::size_t mark() const { return tarn::test::read_file(path_).size(); }
    std::string since(std::size_t mark) const { return tarn::test::read_file(path_).substr(mark); }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Matches may overlap, because each search restarts one character past the last hit: "aaa"
        // holds "aa" twice.
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

private:
    // dir_ is declared before path_, so it is already constructed when path_ is taken from it.
    LogCapture() : path_(dir_.file("core.log")) {
        config::Log cfg;
        cfg.set_level(config::Log_Level_TRACE);
        cfg.set_output(config::Log_Output_FILE);
        cfg.set_output_file(path_);
        auto r = log::log_setup(cfg, log::LogOptions{});
        if (!r) throw std::runtime_error("log set-up failed: " + r.error());
    }
    tarn::test::TempDir dir_;
    std::string path_;
};

}  // namespace tarn::app::test_util
