/*
 * Checks that each Error kind maps to its status code and debug text, and that the debug form of
 * StartOptions prints each config source and runtime option in a nested, indented layout while
 * leaving out any configuration content. A configuration text appears only as its byte count, and
 * an in-memory config does not appear at all.
 */
#include "lib/error.hpp"

#include <gtest/gtest.h>

#include "config.pb.h"

namespace tarn {
namespace {

// Each case pairs an Error with the status code and debug text it must give; the loop also checks
// that none of the listed kinds yields code 4.
TEST(Error, StatusCodes) {
    struct Case {
        Error e;
        std::int32_t code;
        const char* debug;
    } cases[] = {
        {Error::config("bad"), 2, "Config(\"bad\")"},     {Error::no_config_file(), 8, "NoConfigFile"},
        {Error::io(IoError::other("x")), 3, "Io(\"x\")"}, {Error::channel_send(), 5, "ChannelSend(..)"},
        {Error::channel_recv(), 6, "ChannelRecv"},        {Error::runtime_manager(), 7, "RuntimeManager"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.e.status_code(), c.code);
        EXPECT_NE(c.e.status_code(), 4);
        EXPECT_EQ(c.e.debug_string(), c.debug);
    }
}

TEST(StartOptionsDebug, Forms) {
    StartOptions file{ConfigSource{ConfigSource::File{"/etc/a.conf"}}, RuntimeOption{RuntimeOption::SingleThread{}}};
    EXPECT_EQ(debug_string(file),
              "StartOptions {\n"
              "    config: File(\n"
              "        \"/etc/a.conf\",\n"
              "    ),\n"
              "    runtime_opt: SingleThread,\n"
              "}");

    // A configuration text is never printed, only its length.
    StartOptions str{ConfigSource{ConfigSource::Str{"[General]\npassword=secret\n"}},
                     RuntimeOption{RuntimeOption::MultiThreadAuto{2097152}}};
    std::string s = debug_string(str);
    EXPECT_EQ(s.find("secret"), std::string::npos);
    // The 26 is the byte length of the text: "[General]\n" is 10 bytes and "password=secret\n" is
    // 16.
    EXPECT_NE(s.find("    config: Str(26 bytes),\n"), std::string::npos);
    EXPECT_NE(s.find("    runtime_opt: MultiThreadAuto(\n        2097152,\n    ),\n"), std::string::npos);

    // An in-memory config with an outbound whose settings hold recognisable bytes: the debug text
    // must not contain them either.
    auto cfg = std::make_shared<config::Config>();
    auto* ob = cfg->add_outbounds();
    ob->set_tag("p");
    ob->set_settings("password-bytes");
    StartOptions internal{ConfigSource{ConfigSource::Internal{cfg}},
                          RuntimeOption{RuntimeOption::MultiThread{4, 65536}}};
    s = debug_string(internal);
    EXPECT_EQ(s.find("password-bytes"), std::string::npos);
    EXPECT_NE(s.find("    runtime_opt: MultiThread(\n        4,\n        65536,\n    ),\n"), std::string::npos);
}

TEST(StartOptionsDebug, QuoteEscapes) {
    EXPECT_EQ(debug_quote("a\"b\\c\td\re\nf\x01g"), "\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\"");
}

}  // namespace
}  // namespace tarn
