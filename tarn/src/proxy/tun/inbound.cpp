#include "proxy/tun/inbound.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <variant>
#include <vector>

#include "common/async/group.hpp"
#include "common/io_error.hpp"
#include "config.pb.h"
#include "config/proto/settings_codec.hpp"
#include "log/log.hpp"
#include "option/option.hpp"
#include "settings.pb.h"

namespace tarn::proxy::tun {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::proxy::tun::inbound");
    return lg;
}

}  // namespace

[[nodiscard]] std::expected<TunInbound, std::string> new_inbound(const config::Inbound& inbound,
                                                                 const boost::asio::any_io_executor& ex) {
    auto settings = config::parse_from_bytes<config::TunInboundSettings>(inbound.settings());
    if (!settings) return std::unexpected(std::string(settings.error().message()));

    auto plan = plan_inbound(*settings, AutoDevice{option::DEFAULT_TUN_NAME(), option::DEFAULT_TUN_IPV4_ADDR(),
                                                   option::DEFAULT_TUN_IPV4_GW(), option::DEFAULT_TUN_IPV4_MASK()});
    if (!plan) return std::unexpected(std::move(plan.error()));

    std::expected<TunDevice, std::string> device = std::unexpected(std::string());
    if (const auto* given = std::get_if<GivenDescriptor>(&plan->device)) {
        device = TunDevice::adopt(given->fd, option::TUN_PACKET_INFO() ? PacketInfo::Linux : PacketInfo::None);
    } else {
        device = TunDevice::create(std::get<DeviceParams>(plan->device));
    }
    if (!device) return std::unexpected(create_failed(device.error()));
    auto packets = PacketDevice::open(std::move(*device), ex);
    if (!packets) return std::unexpected(create_failed(packets.error()));

    return TunInbound{std::move(plan->filters), plan->mode, inbound.tag(), std::move(*packets)};
}

boost::asio::awaitable<void> tun_to_stack(PacketDevice& device, TunStack& stack) {
    // One batch buffer for the life of the pump: every packet the device holds at a wake-up (up to
    // kReadBatch) goes to the stack under one taking of its lock, rewritten in place and copied once
    // (into lwIP's buffer, or a datagram's payload).
    ReadBatch batch(device.frame_capacity(), kReadBatch);
    for (;;) {
        bool more = false;
        try {
            more = co_await device.read_batch(batch);
        } catch (const IoError& e) {
            if (e.kind() == IoErrorKind::Cancelled) throw;
            // A failing descriptor would fail every later read too: end like at the end of stream.
            logger().warn("reading the TUN device failed: {}", e.what());
            co_return;
        }
        if (!more) co_return;  // the device's end of stream
        stack.input_batch(batch.packets());
    }
}

// Writes the stack's output to the device until the device fails: then it keeps the failure in
// `failed` and returns, which ends the runner (write_batch skips the packets the device refuses on
// their own; the packets left in the queue are dropped, like those of a full transmit queue).
boost::asio::awaitable<void> stack_to_tun(TunStack& stack, PacketDevice& device, std::exception_ptr& failed) {
    PacketQueue out;
    for (;;) {
        co_await stack.wait_output();
        if (!stack.take_output(out)) continue;
        try {
            co_await device.write_batch(out);
        } catch (const IoError& e) {
            if (e.kind() == IoErrorKind::Cancelled) throw;
            failed = std::current_exception();
            co_return;
        }
    }
}

boost::asio::awaitable<void> run(TunInbound inbound, StackLoops loops, StackOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    options.device_offload = inbound.device.packet_info() == PacketInfo::Virtio;
    auto stack = TunStack::create(ex, std::move(options));
    auto listener = std::make_unique<StackTcpListener>(stack);
    auto udp = std::make_unique<StackUdpSocket>(stack);
    logger().info("start tun inbound");
    // A stop cancels all four: that ends the runner as a cancellation, not as a failure. A device that
    // fails under the output pump ends the runner with the device's error.
    std::exception_ptr device_failed;
    std::vector<boost::asio::awaitable<void>> parts;
    parts.reserve(4);
    parts.push_back(stack_to_tun(*stack, inbound.device, device_failed));
    parts.push_back(tun_to_stack(inbound.device, *stack));
    parts.push_back(loops.accept_tcp(std::move(listener)));
    parts.push_back(loops.handle_udp(std::move(udp)));
    co_await async::until_first_success(std::move(parts));
    if (device_failed) std::rethrow_exception(device_failed);
}

}  // namespace tarn::proxy::tun
