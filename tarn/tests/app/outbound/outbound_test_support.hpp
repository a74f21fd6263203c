#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "config.pb.h"

// Shared by the outbound manager tests. Before main, the process gets its own temporary directory:
// CACHE_LOCATION names a directory "cache" inside it that does not exist yet (the first store creates
// it), and logging goes at trace level into a file there. Nothing is ever written into the user's home.
// With TARN_TEST_SELECTOR_HOME=1 in the environment, CACHE_LOCATION and XDG_CACHE_HOME are removed and
// HOME points into the temporary directory instead.
namespace tarn::app::test {

using Outbounds = google::protobuf::RepeatedPtrField<config::Outbound>;

const std::string& temp_root();
// The cache file's path in this process's layout.
std::string cache_file();
void remove_cache_file();
// The stored choices; empty without a file. Fails the test on a file that does not decode.
std::map<std::string, std::string> cache_entries();

// The log lines written from now on.
class LogWatch {
public:
    LogWatch();
    std::string text() const;
    std::size_t count(const std::string& needle) const;

private:
    std::size_t offset_;
};

config::Outbound outbound(const std::string& tag, const std::string& protocol, const std::string& settings = {});
Outbounds outbounds(std::initializer_list<config::Outbound> list);

std::string select_settings(const std::vector<std::string>& actors);
std::string redirect_settings(const std::string& address, std::uint32_t port);
std::string socks_settings(const std::string& address, std::uint32_t port);
std::string chain_settings(const std::vector<std::string>& actors);
std::string static_settings(const std::vector<std::string>& actors, const std::string& method);
std::string tryall_settings(const std::vector<std::string>& actors, std::uint32_t delay_base);

}  // namespace tarn::app::test
