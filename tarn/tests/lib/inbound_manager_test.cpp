/*
 * Builds an InboundManager from lists of Inbound protos and checks which entries become network
 * listeners and how TUN entries set has_tun_inbound and tun_auto. Errors in TUN settings do not
 * fail create: they surface only when get_tun_runner is asked for a runner, as the error text of
 * the expected it returns.
 */
#include "lib/inbound_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "config.pb.h"
#include "settings.pb.h"

namespace tarn {
namespace {

// Every inbound here uses the loopback address; its settings field carries the serialized
// protocol-specific message, empty unless given.
config::Inbound inbound(const std::string& protocol, const std::string& tag, std::uint32_t port,
                        std::string settings = {}) {
    config::Inbound in;
    in.set_protocol(protocol);
    in.set_tag(tag);
    in.set_address("127.0.0.1");
    in.set_port(port);
    in.set_settings(std::move(settings));
    return in;
}

std::string tun_settings(bool auto_) {
    config::TunInboundSettings s;
    s.set_fd(-1);
    s.set_auto_(auto_);
    return s.SerializeAsString();
}

// Of the five entries only s1 becomes a listener: s0 has port 0, the TUN entries never listen, and
// http is left out. Of the two TUN entries the later one, t2, sets tun_auto to true.
TEST(InboundManager, BuildsEachWordThroughItsRow) {
    InboundManager::Inbounds list;
    *list.Add() = inbound("socks", "s1", 1080);
    *list.Add() = inbound("socks", "s0", 0);  // no port: no listener
    *list.Add() = inbound("tun", "t1", 0, tun_settings(false));
    *list.Add() = inbound("tun", "t2", 7, tun_settings(true));  // the last one is kept; no listener
    *list.Add() = inbound("http", "h", 8080);                   // not built here
    auto m = InboundManager::create(list, nullptr, nullptr);
    ASSERT_TRUE(m.has_value()) << m.error();
    std::vector<std::string> tags;
    for (const auto& [tag, l] : m->network_listeners()) tags.push_back(tag);
    EXPECT_EQ(tags, std::vector<std::string>{"s1"});
    EXPECT_TRUE(m->has_tun_inbound());
    EXPECT_TRUE(m->tun_auto());
}

TEST(InboundManager, TunErrors) {
    {
        SCOPED_TRACE("no tun inbound");
        InboundManager::Inbounds list;
        *list.Add() = inbound("socks", "s1", 1080);
        auto m = InboundManager::create(list, nullptr, nullptr);
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(m->has_tun_inbound());
        boost::asio::io_context io;
        EXPECT_EQ(m->get_tun_runner(io.get_executor()).error(), "no tun inbound");
    }
    {
        SCOPED_TRACE("settings the TUN inbound refuses: no device is opened");
        config::TunInboundSettings s;
        s.set_fd(-1);
        s.set_auto_(true);
        s.add_fake_dns_include("a.test");
        s.add_fake_dns_exclude("b.test");
        InboundManager::Inbounds list;
        *list.Add() = inbound("tun", "t", 0, s.SerializeAsString());
        auto m = InboundManager::create(list, nullptr, nullptr);
        ASSERT_TRUE(m.has_value());
        boost::asio::io_context io;
        // Settings with both an include and an exclude list pass create; the conflict is reported
        // only when the runner is requested.
        EXPECT_EQ(m->get_tun_runner(io.get_executor()).error(), "fake DNS run in either include mode or exclude mode");
    }
    {
        SCOPED_TRACE("undecodable tun settings: the build goes on, the runner fails with the decoder's error");
        InboundManager::Inbounds list;
        *list.Add() = inbound("socks", "s1", 1080);
        *list.Add() = inbound("tun", "t", 0, std::string("\x0a\xff", 2));
        auto m = InboundManager::create(list, nullptr, nullptr);
        ASSERT_TRUE(m.has_value()) << m.error();
        EXPECT_EQ(m->network_listeners().size(), 1u);
        EXPECT_TRUE(m->has_tun_inbound());
        // Because the settings could not be read, the auto flag is taken as false.
        EXPECT_FALSE(m->tun_auto());  // no route is moved for a device that will not exist
        boost::asio::io_context io;
        // The runner request returns the decoder's own message unchanged.
        EXPECT_EQ(m->get_tun_runner(io.get_executor()).error(), "unexpected wire type");
    }
}

}  // namespace
}  // namespace tarn
