// The host service: started by the front end as `tarn-host port <port> main_pid <pid>`, it serves the
// local control interface, runs the core on request, and lives only as long as the front end.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QNMonitorMainPID.hpp"
#include "QNWebServiceConfigure.hpp"
#include "TunnelService/QNTunnelService.hpp"
#include "WebService/App/configure.hpp"
#include "WebService/QNHttpServer.hpp"
#include "WebService/QNRoutes.hpp"

namespace {

using namespace tarn::host;
namespace asio = boost::asio;

// How long the way out waits for the core to end (its tear-down restores the routes it changed) and
// the route reset after it: a start in progress (its route reset, the end of the core it replaces),
// then the stop.
constexpr std::chrono::milliseconds kExitBound = 2 * QNTunnelService::kStopBound;

// Leaves the process now: used when a core thread is still inside the core, where running the static
// destructors under its feet would be unsafe.
[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Console lines reach a front end reading a pipe as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<std::string> args(argv, argv + argc);
    auto config = server_configuration(args);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 1;
    }

    // The environment the core and the TLS library read is fixed for the life of the process: set it
    // once, before any thread exists.
    QNTunnelService::set_environment();

    // The main thread waits here for the end: a stop signal, or the front end gone.
    asio::io_context main_io{1};
    asio::signal_set signals(main_io, SIGINT, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);
    enum class End { running, stopped, front_end_gone } end = End::running;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec && end == End::running) end = End::stopped;
        main_io.stop();
    });

    QNMonitorMainPID monitor;
    monitor.start_monitoring(config->main_pid, [&main_io, &end] {
        asio::post(main_io, [&main_io, &end] {
            if (end == End::running) end = End::front_end_gone;
            main_io.stop();
        });
    });

    QNTunnelService tunnel;
    QNRoutes routes;
    configure(routes, tunnel);
    QNHttpServer server(routes, config->port);
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        server.stop();
        if (!tunnel.shutdown(kExitBound)) leave(1);
        return 1;
    }

    main_io.run();
    signals.cancel();

    if (end == End::front_end_gone) {
        server.stop();
        bool clean = tunnel.shutdown(kExitBound);
        std::puts("主进程结束");
        if (!clean) leave(0);
        return 0;
    }

    std::puts("Hello, World!");
    server.stop();
    if (!tunnel.shutdown(kExitBound)) leave(0);
    return 0;
}
