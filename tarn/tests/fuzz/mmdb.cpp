// Fuzzes GeoIP database files: whatever the bytes, opening either fails with a message or gives a
// database whose lookups answer (found or not) without reading outside the file.
#include "app/router/mmdb.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The system's libmaxminddb (1.7.1) leaks its metadata decoding pool when opening a file whose metadata
// is damaged; that small leak on a refused file belongs to the library, not to this code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libmaxminddb.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One scratch file per process, removed at exit.
    static const struct Scratch {
        std::string path;
        Scratch() {
            char tmpl[] = "/tmp/tarn-fuzz-mmdb-XXXXXX";
            const int fd = ::mkstemp(tmpl);
            if (fd < 0) std::abort();
            ::close(fd);
            path = tmpl;
        }
        ~Scratch() { ::unlink(path.c_str()); }
    } scratch;
    const std::string& path = scratch.path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    auto db = tarn::app::MmdbDatabase::open(path);
    if (!db) {
        if (db.error().empty()) std::abort();
        return 0;
    }
    for (const char* a : {"10.1.2.3", "0.0.0.0", "255.255.255.255", "2001:db8::1", "::", "::ffff:10.0.0.1"}) {
        auto code = (*db)->country_code(boost::asio::ip::make_address(a));
        if (code) {
            volatile std::size_t n = 0;
            for (char c : *code) n = n + static_cast<unsigned char>(c);
        }
    }
    return 0;
}
