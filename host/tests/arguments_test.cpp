/*
 * Table-driven test of server_configuration: each case gives the arguments after the executable
 * path, and either the port, main_pid and hostname it must yield or the exact error text it must
 * return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QNWebServiceConfigure.hpp"

namespace tarn::host {
namespace {

// One command-line case; `pid` and the expected hostname are checked only when `port` is not
// negative.
struct ArgCase {
    std::vector<std::string> args;  // after the executable path
    // An int so that -1 can mark an error case, a value no uint16_t port could take.
    int port;                       // expected port, or -1 for an error
    int pid;
    // Compared in full with the returned error; empty for cases that must succeed.
    std::string error;
};

// The cases pin the parsing rules. Keys may come in any order with unrelated words between them.
// Only the first occurrence of a key word counts. A leading '+' is accepted for the port but not
// for main_pid. Leading zeros are read as decimal. Trailing spaces, hex, zero, negatives and
// values outside 1..65535 or above 2147483647 are refused.
TEST(ServerConfiguration, ReadsAndChecksTheCommandLine) {
    const ArgCase cases[] = {
        {{"port", "8080", "main_pid", "4242"}, 8080, 4242, ""},
        {{"main_pid", "4242", "port", "8080"}, 8080, 4242, ""},
        {{"-x", "port", "8080", "junk", "main_pid", "7", "more"}, 8080, 7, ""},
        // Only the first occurrence of a key word counts.
        {{"port", "1", "port", "2", "main_pid", "3", "main_pid", "4"}, 1, 3, ""},
        {{"port", "+8080", "main_pid", "1"}, 8080, 1, ""},
        {{"port", "65535", "main_pid", "2147483647"}, 65535, 2147483647, ""},
        {{"port", "00080", "main_pid", "0042"}, 80, 42, ""},
        // A key word is matched as a whole argument, letter case included.
        {{"PORT", "1", "main_pid", "1"}, -1, 0, "缺少参数: port"},
        {{"--port", "1", "main_pid", "1"}, -1, 0, "缺少参数: port"},
        {{}, -1, 0, "缺少参数: port"},
        {{"main_pid", "1"}, -1, 0, "缺少参数: port"},
        {{"port", "8080"}, -1, 0, "缺少参数: main_pid"},
        {{"main_pid", "1", "port"}, -1, 0, "缺少参数: port"},
        {{"port", "8080", "main_pid"}, -1, 0, "缺少参数: main_pid"},
        {{"port", "0", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "65536", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "-1", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "80 ", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "+", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "0x50", "main_pid", "1"}, -1, 0, "无效参数: port"},
        {{"port", "99999999999999999999999", "main_pid", "1"}, -1, 0, "无效参数: port"},
        // The port is read first: a bad port is named even when main_pid is bad too.
        {{"port", "x", "main_pid", "abc"}, -1, 0, "无效参数: port"},
        {{"port", "8080", "main_pid", "abc"}, -1, 0, "无效参数: main_pid"},
        {{"port", "8080", "main_pid", "0"}, -1, 0, "无效参数: main_pid"},
        {{"port", "8080", "main_pid", "-1"}, -1, 0, "无效参数: main_pid"},
        {{"port", "8080", "main_pid", "+5"}, -1, 0, "无效参数: main_pid"},
        {{"port", "8080", "main_pid", "12 "}, -1, 0, "无效参数: main_pid"},
        {{"port", "8080", "main_pid", "2147483648"}, -1, 0, "无效参数: main_pid"},
        {{"port", "8080", "main_pid", "1;kill"}, -1, 0, "无效参数: main_pid"},
    };
    // Every case goes through the one loop so that a single test reports all mismatches, each
    // labelled by its arguments.
    for (const auto& c : cases) {
        // server_configuration is handed the full argv, executable path first, as main passes it.
        std::vector<std::string> args{"/opt/svc/tarn-host"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Brackets make empty and space-bearing arguments visible in the trace, e.g. [port][80 ].
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        auto config = server_configuration(args);
        // ASSERT stops this case before error() or -> is used on the wrong alternative of the
        // expected.
        if (c.port < 0) {
            ASSERT_FALSE(config.has_value());
            EXPECT_EQ(config.error(), c.error);
        } else {
            ASSERT_TRUE(config.has_value()) << config.error();
            // Every successful case also expects the hostname "localhost", which no argument sets.
            EXPECT_EQ(config->hostname, "localhost");
            EXPECT_EQ(config->port, c.port);
            EXPECT_EQ(config->main_pid, c.pid);
        }
    }
}

}  // namespace
}  // namespace tarn::host
