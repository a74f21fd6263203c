// Fuzzes the domain-list reader: any file content must load, or fail with an error, without a crash,
// a hang or an allocation beyond the file's size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/conf/config.hpp"

namespace {

// The input lives in a memory file, reached through its /proc path like any file named in a rule.
int memory_file() {
    static const int fd = [] {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        const int f = ::memfd_create("site.dat", MFD_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memory_file();
    if (::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string filter = "site:/proc/self/fd/" + std::to_string(fd) + ":cn";
    tarn::config::Router_Rule rule;
    auto r = tarn::config::conf::load_external_rule(rule, filter);
    // Only the domains of one group can come in, and never more than the file could encode.
    if (static_cast<std::size_t>(rule.domains_size()) > size) std::abort();
    if (!r && r.error().message.empty()) std::abort();
    return 0;
}
