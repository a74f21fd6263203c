#pragma once

#include <optional>

#include "proxy/handler.hpp"

// Outbound parts that only say what they need connected, for tests of the connect step.
namespace tarn::proxy::test {

class StreamPart final : public OutboundStreamHandler {
public:
    explicit StreamPart(std::optional<OutboundConnect> connect) : connect_(std::move(connect)) {}
    std::optional<OutboundConnect> connect_addr() const override { return connect_; }
    asio::awaitable<AnyStream> handle(const Session&, AnyStream stream) const override { co_return stream; }

private:
    std::optional<OutboundConnect> connect_;
};

class DatagramPart final : public OutboundDatagramHandler {
public:
    explicit DatagramPart(std::optional<OutboundConnect> connect) : connect_(std::move(connect)) {}
    std::optional<OutboundConnect> connect_addr() const override { return connect_; }
    DatagramTransportType transport_type() const override { return DatagramTransportType::Unreliable; }
    asio::awaitable<AnyOutboundDatagram> handle(const Session&, std::optional<OutboundTransport> t) const override {
        if (t && std::holds_alternative<AnyOutboundDatagram>(*t))
            co_return std::move(std::get<AnyOutboundDatagram>(*t));
        co_return nullptr;
    }

private:
    std::optional<OutboundConnect> connect_;
};

}  // namespace tarn::proxy::test
