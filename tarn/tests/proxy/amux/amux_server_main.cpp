// The amux test server as a program, for the end-to-end scripts:
//   amux_test_server [--port N] [--forward IP:PORT] [--tls-cert CHAIN.pem --tls-key KEY.pem] [--ws-path /P]
//                    [--fin-first] [--bad-frame-type N] [--close-after-frames N] [--reply-delay-ms N]
// It listens on 127.0.0.1, prints "listening on PORT" and then one line per event ("connection 1",
// "stream 4660 on connection 1", ...) on standard output, and runs until it is killed.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "amux_server.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "amux_test_server: " << why << "\n";
    std::exit(2);
}

unsigned long number(const char* text, unsigned long max) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > max) usage(std::string("bad number: ") + text);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    using tarn::test::amux::ServerOptions;
    ServerOptions opts;
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(std::string(a) + " needs a value");
            return argv[++i];
        };
        if (a == "--port") {
            port = number(value(), 65535);
        } else if (a == "--forward") {
            const std::string v = value();
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) usage("--forward takes IP:PORT");
            opts.forward.emplace(v.substr(0, colon), static_cast<std::uint16_t>(number(v.c_str() + colon + 1, 65535)));
        } else if (a == "--tls-cert") {
            opts.tls_chain = value();
        } else if (a == "--tls-key") {
            opts.tls_key = value();
        } else if (a == "--ws-path") {
            opts.ws_path = value();
        } else if (a == "--fin-first") {
            opts.fin_first = true;
        } else if (a == "--bad-frame-type") {
            opts.bad_frame_type = static_cast<std::uint8_t>(number(value(), 255));
        } else if (a == "--close-after-frames") {
            opts.close_after_frames = number(value(), 1UL << 30);
        } else if (a == "--reply-delay-ms") {
            opts.reply_delay = std::chrono::milliseconds(number(value(), 3600000));
        } else {
            usage("unknown argument " + std::string(a));
        }
    }
    boost::asio::io_context io;
    tarn::test::amux::Server server(io, opts, static_cast<std::uint16_t>(port));
    server.journal()->on_line = [](const std::string& line) { std::cout << line << std::endl; };
    std::cout << "listening on " << server.port() << std::endl;
    io.run();
    return 0;
}
